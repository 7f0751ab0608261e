#pragma once
// The launcher's own files in the game folder. A listed name or an archive entry that lands on one
// of them is refused like an unsafe name, so no package can replace the launcher, its lock, its
// logs, its staging folder or its branding cache.

#include <string>
#include <string_view>

namespace launcher {

inline constexpr const char* CLIENT_LOCK_NAME = ".client.lock";
inline constexpr const char* STARTUP_ERROR_LOG_NAME = "error.log";
inline constexpr const char* MARKER_TEMPORARY_NAME = ".complete.tmp";

// Whether the normalised relative path (parts joined with "/") is, or lies in, one of the launcher's
// own files or folders. `executable_name` is the launcher's own file name in the game folder.
// Letter case is folded as the path de-duplication folds it.
bool is_launcher_own_path(std::string_view relative, std::string_view executable_name);

}  // namespace launcher
