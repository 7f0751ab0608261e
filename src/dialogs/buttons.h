#pragma once
// Private to the dialogs module: the button labels, the same on every system.

#include <string_view>

namespace launcher::dialogs_detail {

inline constexpr std::string_view OK_BUTTON = "Tamam";
inline constexpr std::string_view YES_BUTTON = "Evet";
inline constexpr std::string_view NO_BUTTON = "Hayır";

}  // namespace launcher::dialogs_detail
