#pragma once
// The updater window: opens the branded window, runs the update session's worker behind it and
// tells the entry what to do once the window has closed.

#include <filesystem>
#include <string>

namespace launcher {

struct LauncherOutcome {
  enum class Kind { LaunchGame, Restart, Exit };
  Kind kind = Kind::Exit;
  int lock_fd = -1;         // LaunchGame: the single-instance lock, handed back to the entry
  std::string backup_path;  // Restart: where the previous launcher was set aside

  static LauncherOutcome launch_game(int lock_fd) { return {Kind::LaunchGame, lock_fd, {}}; }
  static LauncherOutcome restart(std::string backup_path) { return {Kind::Restart, -1, std::move(backup_path)}; }
  static LauncherOutcome exit() { return {}; }
  bool operator==(const LauncherOutcome&) const = default;
};

// Blocks until the window has closed and the session has been wound down. Without a window (no
// display) the session runs headless. The lock descriptor comes back only with LaunchGame; it is
// closed for every other outcome.
LauncherOutcome run_updater_window(const std::string& tenant_base_url, const std::filesystem::path& base_dir,
                                   const std::filesystem::path& executable_path, int lock_fd);

}  // namespace launcher
