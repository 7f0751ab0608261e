// libs: delta
// The chunker on a stream grown from the input (inputs are shorter than a chunk), handed in
// pieces whose sizes the input's first bytes choose: the chunks must be those of the whole stream
// at once, cover it exactly and keep within the format's sizes. The same stream chunked as a file
// in segments (of a size the input chooses) on two threads must give the same chunks too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delta/delta.h"

namespace {

struct Cut {
  uint64_t offset;
  uint32_t length;
  launcher::delta::Digest hash;
  uint32_t crc;
  bool operator==(const Cut&) const = default;
};

std::vector<Cut> cuts(const std::string& stream, const std::vector<std::size_t>& pieces) {
  std::vector<Cut> out;
  launcher::delta::Chunker chunker(
      [&](const launcher::delta::ChunkCut& c, std::string_view) {
        out.push_back({c.offset, c.length, c.hash, c.crc});
      },
      false);
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], stream.size() - at);
    chunker.feed(std::string_view(stream).substr(at, n));
    at += n;
  }
  chunker.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < 4; ++i) pieces.push_back(1 + (std::size_t{data[i]} << (data[4] % 11)));
  const uint8_t* pattern = data + 5;
  const std::size_t pattern_size = size - 5;

  // The pattern repeated, mixed with a counter so repeats still differ, up to 600 KiB; an empty
  // pattern gives a run of zeros (a stream without any boundary of its own).
  const std::size_t length = std::min<std::size_t>(600 * 1024, 64 * 1024 + pattern_size * 256);
  std::string stream(length, '\0');
  uint32_t x = 0x9e3779b9u;
  for (std::size_t i = 0; i < length && pattern_size > 0; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    stream[i] = static_cast<char>(pattern[i % pattern_size] ^ (data[4] & 1 ? static_cast<uint8_t>(x) : 0));
  }

  const auto whole = cuts(stream, {stream.size()});
  if (cuts(stream, pieces) != whole) std::abort();

  launcher::delta::FileChunking how;
  how.threads = 2;
  how.segment_size = launcher::delta::MAX_CHUNK + pieces[0] % (256 * 1024);
  how.overlap = launcher::delta::MAX_CHUNK + pieces[1] % (128 * 1024);
  const launcher::delta::ReadAt read_at = [&](char* buffer, std::size_t n,
                                              uint64_t at) -> launcher::Result<void, std::string> {
    if (at > stream.size() || n > stream.size() - at) std::abort();  // never beyond the file
    std::memcpy(buffer, stream.data() + at, n);
    return {};
  };
  const auto by_segments = launcher::delta::chunk_file(stream.size(), read_at, how);
  if (!by_segments || by_segments->size() != whole.size()) std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const launcher::delta::ChunkCut& c = (*by_segments)[i];
    if (Cut{c.offset, c.length, c.hash, c.crc} != whole[i]) std::abort();
  }
  uint64_t offset = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].offset != offset || whole[i].length > launcher::delta::MAX_CHUNK) std::abort();
    if (i + 1 < whole.size() && whole[i].length < launcher::delta::MIN_CHUNK) std::abort();
    offset += whole[i].length;
  }
  if (offset != stream.size()) std::abort();
  return 0;
}
