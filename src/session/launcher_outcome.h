#pragma once
// What the entry does once the session is over.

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

}  // namespace launcher
