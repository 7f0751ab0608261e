/*
 * Picks the unit by binary thresholds and shows more decimals as the unit grows: 1536 gives "2 KB"
 * and 1572864 gives "1.5 MB".
 */
#include "common/size_format.h"

#include <fmt/format.h>

#include "common/text.h"

namespace launcher {

std::string format_size(int64_t bytes, std::string_view decimal_separator) {
  constexpr double KIB = 1024.0, MIB = 1048576.0, GIB = 1073741824.0;
  std::string text;
  if (bytes < 1024) {
    text = fmt::format("{} B", bytes);
  } else if (bytes < 1048576) {
    text = fmt::format("{:.0f} KB", static_cast<double>(bytes) / KIB);
  } else if (bytes < 1073741824) {
    text = fmt::format("{:.1f} MB", static_cast<double>(bytes) / MIB);
  } else {
    text = fmt::format("{:.2f} GB", static_cast<double>(bytes) / GIB);
  }
  // The number holds at most one "."; the B and KB forms have none and pass through unchanged.
  return replace_all(text, ".", decimal_separator);
}

}  // namespace launcher
