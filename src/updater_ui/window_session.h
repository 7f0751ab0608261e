#pragma once
// The whole life of the updater window around one session: the shared objects, the window and
// its frame loop, the wind-down after closing, and the session without a window when none can be
// opened. The worker is passed in, so the window can be run against any session body.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "branding/appearance.h"
#include "updater_ui/ico_image.h"
#include "updater_ui/updater_app.h"
#include "updater_ui/updater_window.h"

namespace launcher {

struct WindowSessionConfig {
  std::string base_url;
  std::filesystem::path base_dir;
  std::filesystem::path executable_path;
  int lock_fd = -1;
  Appearance appearance;  // the cached one, loaded before the window opens
};

LauncherOutcome run_window_session(WindowSessionConfig config, const WorkerEntry& worker);

// After the window has closed: hand the lock back for the game launch at once, or stop the
// session, wait up to `worker_wait` for the worker and decide between Restart and Exit. The lock
// is closed for every outcome but LaunchGame.
LauncherOutcome finish_closed_window(const SessionObjects& objects,
                                     std::chrono::milliseconds worker_wait = std::chrono::seconds(10));

// The session without a window: the worker runs on its own thread and the outcome is read every
// 100 ms until it is final.
LauncherOutcome run_headless_session(const SessionObjects& objects, const AppConfig& config, const WorkerEntry& worker);

// The line written to "error.log" when the window cannot be opened.
std::string window_failure_text(std::string_view toolkit_error);

// The window icon: "client.ico" in the folder when it is there and decodes, else the built-in
// one; nothing when neither gives a picture.
std::optional<RgbaImage> load_window_icon(const std::optional<std::filesystem::path>& executable_dir);

}  // namespace launcher
