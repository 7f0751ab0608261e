/*
 * Changes the shared session state one step at a time: the setters here go through update(), which
 * applies the change and then asks for a redraw. Copies of a handle reach the same state, error
 * log and counters through shared pointers. The error log is guarded separately, and adding to it
 * asks for no redraw. Status texts that come in through report_status() may also leave a history
 * line, chosen by their wording.
 */
#include "session/state.h"

#include <fmt/format.h>

#include "common/text.h"
#include "dialogs/dialogs.h"
#include "local_logs/local_logs.h"
#include "telemetry/telemetry.h"

namespace launcher {

std::string_view history_kind_word(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::Check:
      return "check";
    case HistoryKind::Download:
      return "download";
    case HistoryKind::Error:
      return "error";
    case HistoryKind::Update:
      return "update";
    case HistoryKind::Warning:
      return "warning";
    case HistoryKind::Info:
      return "info";
  }
  // Reached only by a value outside the named kinds; with no default in the switch, a compiler can
  // warn when a new kind is left out.
  return "info";
}

SessionHandle SessionHandle::create(SessionState initial, Redraw redraw,
                                    std::chrono::steady_clock::time_point started_at) {
  SessionHandle h;
  h.state_ = std::make_shared<Guarded<SessionState>>(std::move(initial));
  h.error_log_ = std::make_shared<Guarded<std::string>>();
  h.counters_ = std::make_shared<ProgressCounters>();
  h.redraw_ = std::make_shared<const Redraw>(std::move(redraw));
  h.started_at_ = started_at;
  return h;
}

SessionHandle SessionHandle::rebind(Redraw redraw, std::chrono::steady_clock::time_point started_at) const {
  SessionHandle h = *this;
  // Replaces the pointer in the copy alone, so existing handles keep their own callback.
  h.redraw_ = std::make_shared<const Redraw>(std::move(redraw));
  h.started_at_ = started_at;
  return h;
}

void SessionHandle::request_redraw() const {
  // A default-constructed handle has no callback object, and an empty callback would throw when
  // called, hence both tests.
  if (redraw_ && *redraw_) (*redraw_)();
}

void SessionHandle::update(const std::function<void(SessionState&)>& change) const {
  state_->update(change);
  request_redraw();
}

void SessionHandle::set_status(std::string_view text) const {
  update([&](SessionState& s) {
    s.status = std::string(text);
    // A plain status ends a notice; otherwise the flag would stay on for unrelated text.
    s.status_notice = false;
  });
}

void SessionHandle::push_history(std::string_view text, HistoryKind kind) const {
  telemetry_log(text, history_kind_word(kind));
  update([&](SessionState& s) {
    // The oldest line goes first: with 100 held, the 101st pushes out the front one.
    s.history.push_back(HistoryEntry{std::string(text), kind});
    while (s.history.size() > HISTORY_LIMIT) s.history.pop_front();
  });
}

void SessionHandle::freeze_elapsed() const {
  // The clock is read before the lock is requested, so waiting for it adds nothing.
  const auto elapsed = std::chrono::steady_clock::now() - started_at_;
  update([&](SessionState& s) {
    // The first freeze wins; a later call leaves the time as it is.
    if (!s.frozen_elapsed) s.frozen_elapsed = elapsed;
  });
}

void SessionHandle::set_outcome(SessionOutcome outcome) const {
  update([&](SessionState& s) { s.outcome = std::move(outcome); });
}

void SessionHandle::set_file_counts(uint64_t done, uint64_t total) const {
  const uint64_t counted_total = counters_->files_total.load();
  update([&](SessionState& s) {
    s.files_text = fmt::format("{} / {}", done, total);
    // With files_total at 0, 12 of 12 fills the bar, while 3 of 12 and 0 of 0 change only the
    // text.
    if (counted_total < 1 && total != 0 && done == total) {
      s.progress = 1.0;
      s.percent_text = "%100";
    }
  });
}

void SessionHandle::set_progress(float fraction) const {
  // 0.456 becomes "%45,6" where the decimal separator is a comma.
  const std::string percent =
      "%" + replace_all(fmt::format("{:.1f}", static_cast<double>(fraction) * 100.0), ".", decimal_separator());
  update([&](SessionState& s) {
    s.progress = static_cast<double>(fraction);
    s.percent_text = percent;
  });
}

void SessionHandle::report_status(std::string_view text) const {
  set_status(text);
  constexpr std::string_view DOWNLOADING = "İndiriliyor:";
  if (text.find(DOWNLOADING) != std::string_view::npos) {
    // The marker is cut out and put back, so that the spacing after it is the same in each
    // download line.
    const std::string rest = replace_all(text, DOWNLOADING, "");
    push_history(fmt::format("İndiriliyor: {}", trim(rest)), HistoryKind::Download);
  } else if (text.find("kontrol ediliyor") != std::string_view::npos) {
    push_history(text, HistoryKind::Info);
  } else if (text.find("güncel") != std::string_view::npos || text.find("tamamlandı") != std::string_view::npos) {
    push_history(text, HistoryKind::Check);
  } else if (text.find("HATA") != std::string_view::npos || text.find("başarısız") != std::string_view::npos) {
    push_history(text, HistoryKind::Error);
  }
}

std::string error_log_line(std::string_view message) {
  const LocalTime t = local_now();
  return fmt::format("[{:02}:{:02}:{:02}] {}\r\n", t.hour, t.minute, t.second, message);
}

void SessionHandle::append_error_log(std::string_view text) const {
  const std::string line = error_log_line(text);
  error_log_->update([&](std::string& log) { log += line; });
}

}  // namespace launcher
