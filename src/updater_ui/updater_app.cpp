#include "updater_ui/updater_app.h"

namespace launcher {

SessionState initial_session_state(const Appearance& appearance) {
  SessionState state;
  if (appearance.title) state.subtitle = *appearance.title;
  if (appearance.primary) state.primary_color = *appearance.primary;
  if (appearance.secondary) state.secondary_color = *appearance.secondary;
  if (appearance.accent) state.accent_color = *appearance.accent;
  return state;
}

UpdaterApp::UpdaterApp(AppConfig config, SessionHandle session, const SessionObjects& shared, WorkerEntry worker)
    : base_url_(std::move(config.base_url)),
      game_dir_(std::move(config.game_dir)),
      executable_path_(std::move(config.executable_path)),
      branding_job_(std::move(config.branding_job)),
      session_(std::move(session)),
      stop_requested_(shared.stop_requested),
      branding_result_(shared.branding_result),
      worker_handle_(shared.worker_handle),
      window_result_(shared.window_result),
      worker_(std::move(worker)) {}

void UpdaterApp::start_worker() {
  WorkerConfig config{base_url_, game_dir_,       executable_path_, std::exchange(branding_job_, std::nullopt),
                      session_,  stop_requested_, branding_result_};
  platform::ThreadHandle handle =
      platform::spawn("session-worker", WORKER_STACK_SIZE,
                      [worker = worker_, config = std::move(config)]() mutable { worker(std::move(config)); });
  // Without a worker the window keeps showing the first state until the user closes it.
  if (handle.started())
    worker_handle_->update([&](std::optional<platform::ThreadHandle>& slot) { slot = std::move(handle); });
}

void UpdaterApp::frame_logic(std::chrono::steady_clock::time_point now, WindowControl& window,
                             std::string_view decimal_separator) {
  if (!worker_started_) {
    worker_started_ = true;
    start_worker();
    // Brought to the front once, without being kept on top (see the next frame).
    window.set_floating(true);
    window.focus();
    raise_stage_ = 1;
  } else if (raise_stage_ == 1) {
    window.set_floating(false);
    raise_stage_ = 2;
  }

  if (window.close_requested()) stop_requested_->store(true);

  figures_.update(now, session_, decimal_separator);

  const auto state = session_.snapshot();
  if (!state) return;
  switch (state->outcome.kind) {
    case SessionOutcome::Kind::Pending:
    case SessionOutcome::Kind::Failed:  // stays open until the user closes it
      break;
    case SessionOutcome::Kind::LaunchGame:
      if (!hidden_at_) {
        session_.freeze_elapsed();
        window.hide();
        hidden_at_ = now;
        window_result_->update([](std::optional<SessionOutcome>& r) { r = SessionOutcome::launch_game(); });
        window.request_close();
      }
      break;
    case SessionOutcome::Kind::Restart:
    case SessionOutcome::Kind::Stopped:
      window_result_->update([&](std::optional<SessionOutcome>& r) { r = state->outcome; });
      window.request_close();
      break;
  }
}

HeaderRequests UpdaterApp::draw_panel(const PanelFonts& fonts, std::optional<LogoImage> logo) const {
  const SessionState state = session_.snapshot().value_or(SessionState{});
  const auto elapsed = state.frozen_elapsed.value_or(std::chrono::steady_clock::now() - session_.started_at());
  return launcher::draw_panel(PanelInput{&state, elapsed, logo, &fonts});
}

}  // namespace launcher
