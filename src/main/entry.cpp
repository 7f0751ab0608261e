/*
 * Runs the launcher from start to finish on the calling thread. Crash handling and telemetry come
 * up before anything that can fail, then an exclusive file lock admits one instance, and only its
 * holder goes on to the session. The lock descriptor travels into the session and comes back in
 * the outcome, which decides between starting the game, restarting and simply ending.
 */
#include "main/entry.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/build_settings.h"
#include "dialogs/dialogs.h"
#include "game_launch/game_launch.h"
#include "local_logs/local_logs.h"
#include "main/tenant.h"
#include "platform/crash.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "self_update/self_update.h"
#include "session/runner.h"
#include "telemetry/telemetry.h"
#include "updater_ui/updater_window.h"

namespace launcher {

namespace {

constexpr std::string_view LOCK_FILE = ".client.lock";
constexpr std::string_view ALREADY_RUNNING = "İstemci zaten çalışıyor!";
constexpr std::string_view ALREADY_RUNNING_TITLE = "Uyarı";
constexpr std::string_view LOCK_FAILED = "Mutex oluşturulamadı (Global\\{}Client_Mutex): Win32 hata {}";
constexpr std::string_view LOCK_FAILED_MECHANISM = "main";
constexpr std::string_view LOCK_FAILED_TYPE = "System.Exception";

}  // namespace

int run_launcher() {
  // Before any thread starts: the environment is changed here.
  adopt_restart_confirmation();
  platform::install_fatal_handlers();
  install_crash_handler();
  telemetry_init(DEFAULT_TENANT_SLUG);
  // Without a spool directory no sender starts. The path is captured by value because `spool` ends
  // with this block.
  if (auto spool = telemetry_spool_dir()) {
    start_sender([dir = *spool] { flush_spool(dir); });
  }

  // Best effort: if the change fails, the run continues in the inherited working directory.
  if (auto dir = executable_dir()) {
    std::error_code ignored;
    std::filesystem::current_path(*dir, ignored);
  }

  auto lock = platform::acquire_exclusive_lock(base_dir() / LOCK_FILE);
  if (!lock) {
    // A second instance is an expected case, so it gets an alert and no error report.
    if (lock.error().held_elsewhere) {
      show_alert(ALREADY_RUNNING, ALREADY_RUNNING_TITLE, ALERT_WARNING);
      return 0;
    }
    const std::string message = fmt::format(LOCK_FAILED, DEFAULT_TENANT_SLUG, lock.error().os_error);
    write_startup_error(message);
    capture_exception(LOCK_FAILED_MECHANISM, LOCK_FAILED_TYPE, message, true);
    telemetry_flush();
    return 0;
  }
  const int lock_fd = *lock;

  const std::string base_url(resolve_tenant(DEFAULT_TENANT_SLUG).base_url);
  {
    const std::filesystem::path folder = base_dir();
    // An unknown executable path travels on as an empty path, both to the session and to a
    // restart.
    const std::filesystem::path executable = executable_path().value_or(std::filesystem::path());
    const LauncherOutcome outcome =
        run_session(SessionRunConfig{base_url, folder, executable, lock_fd}, run_updater_window);
    switch (outcome.kind) {
      case LauncherOutcome::Kind::LaunchGame:
        launch_game(folder, outcome.lock_fd);
        break;
      case LauncherOutcome::Kind::Restart:
        restart_after_self_update(executable, outcome.backup_path);
        break;
      case LauncherOutcome::Kind::Exit:
        break;
    }
  }

  telemetry_flush();
  return 0;
}

}  // namespace launcher
