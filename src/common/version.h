#pragma once
// The launcher's own version, as announced by the update server and reported in telemetry.
// The one definition: the update check and telemetry must read the same constant.

#include <string_view>

namespace launcher {

inline constexpr std::string_view LAUNCHER_VERSION = "3.1.4";

}  // namespace launcher
