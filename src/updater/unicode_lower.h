#pragma once
// Full Unicode lower-casing (root locale, so no Turkish dotless-i rule), for the keys that decide
// whether two names are the same file.

#include <string>
#include <string_view>

namespace launcher {

// Ill-formed UTF-8 is lower-cased with each bad sequence replaced by U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace launcher
