/*
 * Connects the window to the session frame by frame. frame_logic passes a close request on,
 * refreshes the transfer figures, then reads a state snapshot and asks the window to close once
 * the outcome calls for it. draw_panel draws from its own snapshot, and the first frame_presented
 * reports to the link.
 */
#include "updater_ui/updater_app.h"

namespace launcher {

UpdaterApp::UpdaterApp(SessionLink& link, std::chrono::steady_clock::time_point started_at)
    : link_(link), started_at_(started_at), session_(link.session(started_at)) {}

void UpdaterApp::frame_logic(std::chrono::steady_clock::time_point now, WindowControl& window,
                             std::string_view decimal_separator) {
  if (raise_stage_ == 0) {
    // Brought to the front once, without being kept on top (see the next frame).
    window.set_floating(true);
    window.focus();
    raise_stage_ = 1;
  } else if (raise_stage_ == 1) {
    window.set_floating(false);
    raise_stage_ = 2;
  }

  if (window.close_requested()) link_.close_requested();

  figures_.update(now, session_, decimal_separator);

  const auto state = session_.snapshot();
  if (!state) return;
  switch (state->outcome.kind) {
    case SessionOutcome::Kind::Pending:
    case SessionOutcome::Kind::Failed:  // stays open until the user closes it
      break;
    case SessionOutcome::Kind::LaunchGame:
      // hidden_at_ makes this run once: the elapsed time is frozen and the window hidden a single
      // time, however many frames follow.
      if (!hidden_at_) {
        session_.freeze_elapsed();
        window.hide();
        hidden_at_ = now;
        decided_ = SessionOutcome::launch_game();
        window.request_close();
      }
      break;
    case SessionOutcome::Kind::Restart:
    case SessionOutcome::Kind::Stopped:
      decided_ = state->outcome;
      window.request_close();
      break;
  }
}

void UpdaterApp::frame_presented() {
  if (first_frame_done_) return;
  first_frame_done_ = true;
  link_.first_frame_shown(started_at_);
}

HeaderRequests UpdaterApp::draw_panel(const PanelFonts& fonts, std::optional<LogoImage> logo) const {
  // The panel input points at this local copy, so it must live until drawing returns. Without a
  // snapshot a default state is drawn.
  const SessionState state = session_.snapshot().value_or(SessionState{});
  const auto elapsed = state.frozen_elapsed.value_or(std::chrono::steady_clock::now() - started_at_);
  return launcher::draw_panel(PanelInput{&state, elapsed, logo, &fonts});
}

}  // namespace launcher
