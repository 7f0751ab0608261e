/*
 * Passes what the launcher update and the branding refresh report on to the shared session. The
 * launcher update's two endings become outcomes here: declining gives Stopped, and an installed
 * launcher gives Restart with the backup path. The worker therefore sets no outcome of its own
 * after either.
 */
#include "session/update_reporters.h"

namespace launcher {

namespace {

HistoryKind history_kind(SelfUpdateNote note) {
  switch (note) {
    case SelfUpdateNote::Update:
      return HistoryKind::Update;
    case SelfUpdateNote::Download:
      return HistoryKind::Download;
    case SelfUpdateNote::Warning:
      return HistoryKind::Warning;
  }
  return HistoryKind::Info;
}

}  // namespace

void SessionSelfUpdateReporter::push_history(std::string_view text, SelfUpdateNote kind) {
  session_.push_history(text, history_kind(kind));
}

void SessionSelfUpdateReporter::set_progress(float fraction) { session_.set_progress(fraction); }

void SessionSelfUpdateReporter::append_error_log(std::string_view line) { session_.append_error_log(line); }

void SessionSelfUpdateReporter::end_declined() { session_.set_outcome(SessionOutcome::stopped()); }

void SessionSelfUpdateReporter::end_with_restart(const std::filesystem::path& backup_path) {
  session_.set_outcome(SessionOutcome::restart(backup_path.string()));
}

void SessionBrandingReporter::show_header(std::string_view text, Rgb primary, Rgb secondary, Rgb accent) {
  // Text and colours change in one update, so a snapshot cannot mix the old header with the new.
  session_.update([&](SessionState& state) {
    state.subtitle = text;
    state.primary_color = primary;
    state.secondary_color = secondary;
    state.accent_color = accent;
  });
}

// The session state holds no logo, so a redraw is all there is to ask for.
void SessionBrandingReporter::logo_changed() { session_.request_redraw(); }

}  // namespace launcher
