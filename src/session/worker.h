#pragma once
// The update session worker: one thread that runs a whole session and ends by writing one final
// outcome into the session state.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "branding/appearance.h"
#include "local_logs/local_logs.h"
#include "session/state.h"

namespace launcher {

struct WorkerConfig {
  std::string base_url;
  std::filesystem::path game_dir;
  std::filesystem::path executable_path;
  std::optional<Appearance> branding_job;  // absent when the window could not be opened
  SessionHandle session;
  std::stop_token stop;  // raised when the window closes; the engine then ends as cancelled
  std::shared_ptr<BrandingResult> branding_result;
};

// The session thread's body: launcher check and file list at the same time, then the launcher
// update or the game files, and finally exactly one outcome in the session state.
void run_session_worker(WorkerConfig config);

// Where a saved error log goes: "{APPDATA}/Quillbeck/{slug}/update_error_{date}_{time}.log", or
// the same below the working folder when APPDATA is not set.
std::filesystem::path error_log_file_path(const LocalTime& time);
// Saves the session's error log and offers to open it (after the user asked to see it).
void save_and_offer_error_log(const SessionHandle& session);

}  // namespace launcher
