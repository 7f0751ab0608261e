#pragma once
// The launcher's own version, as announced by the update server and reported in telemetry.
// The one definition: the update check and telemetry must read the same constant. It is a build
// setting (LAUNCHER_VERSION), defined by the generated build-settings library, which also embeds
// it in the executable as "QUILLBECK_LAUNCHER_VERSION=<version>" followed by a NUL byte for the
// publisher to read.

#include <string_view>

namespace launcher {

extern const std::string_view LAUNCHER_VERSION;

inline constexpr std::string_view LAUNCHER_VERSION_MARKER = "QUILLBECK_LAUNCHER_VERSION=";

}  // namespace launcher
