/*
 * Carries one updater session from opening the window to the outcome given to the caller.
 * run_window_session creates the shared objects and runs the frame loop on the calling thread,
 * while the worker reports through the session state. After the loop the window is torn down
 * before finish_closed_window settles the outcome; if the shell cannot open, run_headless_session
 * polls the same state instead. The lock descriptor leaves with a LaunchGame outcome and is given
 * up on the other paths.
 */
#include "updater_ui/window_session.h"

#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "dialogs/dialogs.h"
#include "local_logs/local_logs.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "telemetry/telemetry.h"
#include "updater_ui/logo_texture.h"
#include "updater_ui/window_shell.h"

namespace launcher {

namespace {

constexpr auto WORKER_POLL = std::chrono::milliseconds(50);
constexpr auto HEADLESS_POLL = std::chrono::milliseconds(100);
constexpr double LONGEST_FRAME_WAIT_SECONDS = 0.1;

// Redraw requests arrive from any thread; they wake the event loop only while the window exists.
class RedrawTarget {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  // Shares the mutex with wake(), so once this returns no post is in progress and later ones do
  // nothing. It must come before the shell is destroyed, which terminates GLFW.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void wake() {
    std::lock_guard lock(mutex_);
    if (open_) glfwPostEmptyEvent();
  }

 private:
  std::mutex mutex_;
  // False until the shell is open, so requests in a headless session do not reach GLFW, which is
  // terminated by then.
  bool open_ = false;
};

class ShellControl final : public WindowControl {
 public:
  explicit ShellControl(WindowShell& shell) : shell_(shell) {}
  bool close_requested() const override { return shell_.close_requested(); }
  void request_close() override { shell_.request_close(); }
  void set_floating(bool floating) override { shell_.set_floating(floating); }
  void focus() override { shell_.focus(); }
  void hide() override { shell_.hide(); }

 private:
  WindowShell& shell_;
};

std::optional<SessionOutcome> window_result(const SessionObjects& objects) {
  return objects.window_result->copy().value_or(std::nullopt);
}

std::optional<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<RgbaImage> usable(Result<RgbaImage, std::string> image) {
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;
  return std::move(image).value();
}

// One pass is logic, drawing, presenting, then waiting. The logo is a local so that it is gone
// before the caller destroys the shell and its GL context.
void run_frames(WindowShell& shell, UpdaterApp& app, const SessionObjects& objects) {
  ShellControl control(shell);
  LogoTexture logo;
  for (;;) {
    shell.begin_frame();
    app.frame_logic(std::chrono::steady_clock::now(), control, decimal_separator());
    // Followed before the panel is drawn, so this frame already uses the new picture; the flag
    // forces a render even if the draw data compares equal to the last.
    const bool logo_changed = logo.follow(*objects.branding_result);
    const HeaderRequests header = app.draw_panel(shell.fonts(), logo.image());
    if (header.drag_started) {
      shell.begin_drag();
    } else if (header.dragging) {
      shell.continue_drag();
    }
    if (header.double_clicked) shell.iconify();
    if (shell.render_if_changed(logo_changed)) shell.present();
    if (shell.close_requested()) break;
    // Returns early on input or a redraw request; the timeout keeps frame_logic running about ten
    // times a second when nothing happens.
    shell.wait_events(LONGEST_FRAME_WAIT_SECONDS);
  }
}

}  // namespace

std::string window_failure_text(std::string_view toolkit_error) {
  return fmt::format("Güncelleme penceresi açılamadı: {}", toolkit_error);
}

std::optional<RgbaImage> load_window_icon(const std::optional<std::filesystem::path>& executable_dir) {
  if (executable_dir) {
    if (const auto bytes = read_file_bytes(*executable_dir / "client.ico")) {
      if (auto icon = usable(decode_icon_image(*bytes))) return icon;
    }
  }
  return usable(decode_icon_image(builtin_icon_bytes()));
}

LauncherOutcome finish_closed_window(const SessionObjects& objects, std::chrono::milliseconds worker_wait) {
  const std::optional<SessionOutcome> decided = window_result(objects);
  if (decided && decided->kind == SessionOutcome::Kind::LaunchGame) {
    // With no descriptor to hand over, control falls through to the wind-down below. On success
    // the stop flag stays unset and the worker is not waited for.
    if (const auto fd = objects.lock->take()) return LauncherOutcome::launch_game(*fd);
  }

  objects.stop_requested->store(true);

  std::optional<platform::ThreadHandle> worker;
  objects.worker_handle->update_even_if_poisoned([&](std::optional<platform::ThreadHandle>& slot) {
    worker = std::move(slot);
    // Moving from an optional leaves it engaged, so the slot has to be emptied explicitly.
    slot.reset();
  });
  if (worker) {
    const auto deadline = std::chrono::steady_clock::now() + worker_wait;
    while (!worker->is_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(WORKER_POLL);
    }
    // A worker still running is left to itself; dropping the handle detaches it.
  }

  LauncherOutcome outcome = LauncherOutcome::exit();
  // The window's decision comes first. The session state is read after the wait, so a Restart the
  // worker reaches while winding down still counts.
  if (decided && decided->kind == SessionOutcome::Kind::Restart) {
    outcome = LauncherOutcome::restart(decided->backup_path);
  } else if (const auto state = objects.session.snapshot();
             state && state->outcome.kind == SessionOutcome::Kind::Restart) {
    outcome = LauncherOutcome::restart(state->outcome.backup_path);
  }
  // Given up last, so the lock stays held while the worker is being waited for.
  objects.lock->release();
  return outcome;
}

LauncherOutcome run_headless_session(const SessionObjects& objects, const AppConfig& config,
                                     const WorkerEntry& worker) {
  // From here the descriptor belongs to this function: every return below passes it on, closes it
  // or has none.
  const std::optional<int> fd = objects.lock->take();
  auto close_lock = [&] {
    if (fd) platform::close_descriptor(*fd);
  };

  WorkerConfig worker_config{config.base_url,
                             config.game_dir,
                             config.executable_path,
                             std::nullopt,
                             objects.session.rebind({}, std::chrono::steady_clock::now()),
                             objects.stop_requested,
                             std::make_shared<BrandingResult>()};
  platform::ThreadHandle thread = platform::spawn(
      "session-worker", WORKER_STACK_SIZE,
      [worker, worker_config = std::move(worker_config)]() mutable { worker(std::move(worker_config)); });

  for (;;) {
    const auto state = objects.session.snapshot();
    const auto kind = state ? state->outcome.kind : SessionOutcome::Kind::Failed;
    switch (kind) {
      case SessionOutcome::Kind::Restart:
        // The new launcher takes the lock itself.
        close_lock();
        return LauncherOutcome::restart(state->outcome.backup_path);
      case SessionOutcome::Kind::LaunchGame:
        if (fd) return LauncherOutcome::launch_game(*fd);
        return LauncherOutcome::exit();
      case SessionOutcome::Kind::Pending:
        if (thread.is_finished()) {
          close_lock();
          return LauncherOutcome::exit();
        }
        std::this_thread::sleep_for(HEADLESS_POLL);
        break;
      case SessionOutcome::Kind::Stopped:
      case SessionOutcome::Kind::Failed:
        close_lock();
        return LauncherOutcome::exit();
    }
  }
}

LauncherOutcome run_window_session(WindowSessionConfig config, const WorkerEntry& worker) {
  // Shared with the callbacks, so a worker that outlives this function can still call wake() and
  // find it closed.
  auto redraw = std::make_shared<RedrawTarget>();
  SessionObjects objects;
  objects.session = SessionHandle::create(initial_session_state(config.appearance), [redraw] { redraw->wake(); });
  objects.lock = std::make_shared<LockHolder>(config.lock_fd);

  // The appearance is moved here, after the initial session state has been built from it; the two
  // steps cannot be swapped.
  AppConfig app_config{config.base_url, config.base_dir, config.executable_path, std::move(config.appearance)};

  std::optional<std::filesystem::path> icon_dir;
  if (auto dir = executable_dir()) icon_dir = *dir;
  WindowOptions options;
  options.icon = load_window_icon(icon_dir);

  auto shell = WindowShell::open(options);
  if (!shell) {
    const std::string text = window_failure_text(shell.error());
    write_startup_error(text);
    telemetry_log(text, "warning");
    return run_headless_session(objects, app_config, worker);
  }

  {
    // GLFW is running once the shell is open, so wake-ups may be posted from now on. The enclosing
    // block ends the app's life before the shell is reset.
    redraw->open();
    // The application object: the theme is in place (set when the shell opened), the clock starts.
    const auto started_at = std::chrono::steady_clock::now();
    UpdaterApp app(std::move(app_config), objects.session.rebind([redraw] { redraw->wake(); }, started_at), objects,
                   worker);
    run_frames(**shell, app, objects);
    redraw->close();
  }
  // Destroying the window before the wait makes it vanish at once instead of standing unresponsive
  // for up to ten seconds.
  shell->reset();
  return finish_closed_window(objects);
}

}  // namespace launcher
