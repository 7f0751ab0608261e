#pragma once
// The update session worker: one thread that runs a whole session and ends by writing one final
// outcome into the session state.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "branding/appearance.h"
#include "session/state.h"

namespace launcher {

struct WorkerConfig {
  std::string base_url;
  std::filesystem::path game_dir;
  std::filesystem::path executable_path;
  std::optional<Appearance> branding_job;  // absent when the window could not be opened
  SessionHandle session;
  std::shared_ptr<StopFlag> stop_requested;
  std::shared_ptr<BrandingResult> branding_result;
};

void run_session_worker(WorkerConfig config);

}  // namespace launcher
