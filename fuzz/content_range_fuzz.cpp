// libs: updater
// "Content-Range" values on arbitrary bytes, and a round trip of every well-formed value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "updater/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)launcher::parse_content_range(text);

  // The first sixteen bytes become two raw 64-bit numbers, so values up to the type's maximum
  // reach the parser; shorter input skips the round trip.
  if (size >= 2 * sizeof(uint64_t)) {
    uint64_t start = 0;
    uint64_t length = 0;
    std::memcpy(&start, data, sizeof start);
    std::memcpy(&length, data + sizeof start, sizeof length);
    // The middle number is the length itself, so start may exceed it: 7 and 3 give "bytes 7-3/3",
    // and 7 and 3 must come back.
    const std::string header =
        "bytes " + std::to_string(start) + "-" + std::to_string(length) + "/" + std::to_string(length);
    const launcher::ContentRange parsed = launcher::parse_content_range(header);
    if (parsed.start != start || parsed.complete_length != length) std::abort();
  }
  return 0;
}
