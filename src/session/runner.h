#pragma once
// The session runner owns one update session from start to end: it creates the shared session
// objects, lends them to the window, starts the worker when the window's first frame is up (at
// once when there is no window), owns the stop signal and the lock descriptor, waits for the
// outcome and tells the entry what to do next.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "branding/appearance.h"
#include "common/result.h"
#include "session/launcher_outcome.h"
#include "session/session_link.h"
#include "session/state.h"
#include "session/worker.h"

namespace launcher {

// How long a closed window waits for the worker before leaving it to itself.
inline constexpr std::chrono::milliseconds WORKER_WAIT = std::chrono::seconds(10);
// Without a window: how long a final outcome waits for the worker's thread, whose outcome is its
// last word, to end and let go of its connections before the launcher goes on (or exits).
inline constexpr std::chrono::milliseconds WORKER_END_GRACE = std::chrono::seconds(1);

struct SessionRunConfig {
  std::string base_url;
  std::filesystem::path base_dir;  // the game folder; the cached appearance is read below it
  std::filesystem::path executable_path;
  int lock_fd = -1;  // the single-instance lock: comes back with LaunchGame, closed otherwise
  std::chrono::milliseconds worker_wait = WORKER_WAIT;
  std::chrono::milliseconds worker_end_grace = WORKER_END_GRACE;
};

// The session thread's body (run_session_worker, or a stand-in).
using WorkerBody = std::function<void(WorkerConfig)>;

// Opens the window over the session and returns once it has closed, or returns the toolkit's
// error text when no window can be opened. `logo` is where the branding refresh leaves the logo.
using WindowOpener = std::function<Result<WindowClosed, std::string>(SessionLink& link, const BrandingResult& logo)>;

// Runs the session behind the window, or without one when the window cannot be opened. Behind a
// window: returns LaunchGame with the lock descriptor at once when the session asked for it;
// otherwise stops the session, waits up to `worker_wait` for the worker and returns Restart or
// Exit, the lock closed. Without one: returns once the outcome is final (after at most
// `worker_end_grace` for the worker's end) or the worker ended without one.
LauncherOutcome run_session(SessionRunConfig config, const WindowOpener& open_window,
                            const WorkerBody& worker = run_session_worker);

// The session state a start begins with: the cached appearance over the defaults.
SessionState initial_session_state(const Appearance& appearance);

}  // namespace launcher
