// libs: telemetry
// Scrubbing and the grouping key on arbitrary bytes: both give well-formed UTF-8, the grouping key
// stays within its 120 characters and starts with no white space (the cut to 120 comes after the
// trim, so it may end with a space).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "telemetry/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string scrubbed = launcher::scrub_secrets(text);
  if (!launcher::is_valid_utf8(scrubbed)) std::abort();
  const std::string key = launcher::normalize_text(text);
  if (!launcher::is_valid_utf8(key) || launcher::utf8_length(key) > 120) std::abort();
  if (launcher::trim_start(key).size() != key.size()) std::abort();
  return 0;
}
