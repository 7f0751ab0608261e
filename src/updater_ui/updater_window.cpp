#include "updater_ui/updater_window.h"

#include "branding/appearance.h"
#include "session/worker.h"
#include "updater_ui/window_session.h"

namespace launcher {

LauncherOutcome run_updater_window(const std::string& tenant_base_url, const std::filesystem::path& base_dir,
                                   const std::filesystem::path& executable_path, int lock_fd) {
  WindowSessionConfig config{tenant_base_url, base_dir, executable_path, lock_fd,
                             load_appearance(branding_dir(base_dir))};
  return run_window_session(std::move(config), [](WorkerConfig worker) { run_session_worker(std::move(worker)); });
}

}  // namespace launcher
