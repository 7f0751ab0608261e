#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "dialogs/dialogs.h"
#include "net/http_client.h"
#include "net/job_error.h"
#include "platform/process.h"
#include "self_update/self_update.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RESTART_FAILED_TEXT = "Yeni sürüm başlatılamadı: {}";
constexpr std::string_view RESTART_FAILED_TITLE = "Hata";

// "client.exe" becomes "client.exe.failed"; "Launcher" becomes "Launcher.exe.failed".
fs::path failed_path_for(const fs::path& executable_path) {
  fs::path failed = executable_path;
  failed.replace_extension("exe.failed");
  return failed;
}

}  // namespace

void restart_after_self_update(const fs::path& executable_path, const fs::path& backup_path) {
  auto started = platform::start_detached(executable_path, platform::own_arguments());
  if (started) return;

  // The failed version keeps a second name while the backup replaces it in one rename, so the
  // launcher's own name never goes missing, even when the process dies in between.
  const fs::path failed = failed_path_for(executable_path);
  std::error_code ignored;
  fs::remove(failed, ignored);
  (void)::link(executable_path.c_str(), failed.c_str());
  std::error_code restore_error;
  fs::rename(backup_path, executable_path, restore_error);
  if (!restore_error) fs::remove(failed, ignored);
  show_alert(fmt::format(RESTART_FAILED_TEXT, io_message(IoError::from_os_code(started.error().value()).text)),
             RESTART_FAILED_TITLE, ALERT_CRITICAL);
}

}  // namespace launcher
