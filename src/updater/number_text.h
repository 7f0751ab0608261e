#pragma once
// Reading of numbers in header values. Private to the updater.

#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher::updater_detail {

// Trimmed text as an unsigned decimal number (a leading "+" allowed); nothing otherwise.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace launcher::updater_detail
