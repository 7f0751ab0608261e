/*
 * Splits at "." or "," and reads the leading digits of each trimmed piece. There is always at
 * least one part: empty text gives {0} and "3." gives {3, 0}.
 */
#include "common/version_parts.h"

#include <limits>

#include "common/text.h"

namespace launcher {

std::vector<uint32_t> parse_version_parts(std::string_view text) {
  std::vector<uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of(".,", start);
    const std::string_view piece = trim(text.substr(start, end == std::string_view::npos ? end : end - start));
    uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Tested after each digit, so the 64-bit value cannot wrap however long the piece is;
      // 4294967296 becomes 0.
      if (value > std::numeric_limits<uint32_t>::max()) {
        value = 0;
        break;
      }
    }
    parts.push_back(static_cast<uint32_t>(value));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace launcher
