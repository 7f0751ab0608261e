#pragma once
// Byte counts as the launcher shows them: "512 B", "2 KB", "1.5 MB", "2.25 GB", with the "."
// replaced by the user's decimal separator.

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

std::string format_size(int64_t bytes, std::string_view decimal_separator);

}  // namespace launcher
