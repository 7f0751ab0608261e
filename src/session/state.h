#pragma once
// The objects one update session shares between its worker and the window, and every operation
// that changes the session state. Each operation locks the state only for its own change and asks
// the window to redraw afterwards; on a poisoned lock the change is skipped silently.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/progress_counters.h"
#include "common/rgb.h"

namespace launcher {

enum class HistoryKind : uint8_t { Check = 0, Download = 1, Error = 2, Update = 3, Warning = 4, Info = 5 };

// "check", "download", "error", "update", "warning", "info": also the telemetry level words.
std::string_view history_kind_word(HistoryKind kind);

struct HistoryEntry {
  std::string text;
  HistoryKind kind = HistoryKind::Info;
  bool operator==(const HistoryEntry&) const = default;
};

struct SessionOutcome {
  enum class Kind : uint8_t { Pending = 0, LaunchGame = 1, Restart = 2, Stopped = 3, Failed = 4 };
  Kind kind = Kind::Pending;
  std::string backup_path;  // Restart only: where the previous launcher was set aside

  static SessionOutcome pending() { return {}; }
  static SessionOutcome launch_game() { return {Kind::LaunchGame, {}}; }
  static SessionOutcome restart(std::string backup_path) { return {Kind::Restart, std::move(backup_path)}; }
  static SessionOutcome stopped() { return {Kind::Stopped, {}}; }
  static SessionOutcome failed() { return {Kind::Failed, {}}; }
  bool operator==(const SessionOutcome&) const = default;
};

inline constexpr std::string_view DEFAULT_SUBTITLE = "GÜNCELLEME SİSTEMİ";
inline constexpr std::size_t HISTORY_LIMIT = 100;

struct SessionState {
  std::string subtitle{DEFAULT_SUBTITLE};
  std::string status = "Hazırlanıyor...";
  std::deque<HistoryEntry> history;
  std::string files_text = "0 / 0";
  std::string percent_text = "%0";
  std::optional<std::string> transfer_line;
  SessionOutcome outcome;
  std::optional<std::chrono::steady_clock::duration> frozen_elapsed;
  double progress = 0.0;
  bool status_notice = false;
  Rgb primary_color = DEFAULT_PRIMARY_COLOR;
  Rgb secondary_color = DEFAULT_SECONDARY_COLOR;
  Rgb accent_color = DEFAULT_ACCENT_COLOR;
};

// What the worker carries and clones freely; clones share everything.
class SessionHandle {
 public:
  using Redraw = std::function<void()>;

  // A fresh session: new state (with the given header text and colours), an empty error log and
  // fresh counters. `redraw` is called after every state change (it may be empty).
  static SessionHandle create(SessionState initial = {}, Redraw redraw = {},
                              std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now());

  // A handle on the same state, error log and counters with its own redraw and start time.
  SessionHandle rebind(Redraw redraw, std::chrono::steady_clock::time_point started_at) const;

  const std::shared_ptr<Guarded<SessionState>>& state() const { return state_; }
  const std::shared_ptr<Guarded<std::string>>& error_log() const { return error_log_; }
  const std::shared_ptr<ProgressCounters>& counters() const { return counters_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }

  void set_status(std::string_view text) const;
  void push_history(std::string_view text, HistoryKind kind) const;
  void freeze_elapsed() const;
  void set_outcome(SessionOutcome outcome) const;
  void set_file_counts(uint64_t done, uint64_t total) const;
  void set_progress(float fraction) const;
  void report_status(std::string_view text) const;
  void append_error_log(std::string_view text) const;
  // Any other change made under the state lock, followed by a redraw (skipped when poisoned).
  void update(const std::function<void(SessionState&)>& change) const;
  void request_redraw() const;

  // A copy of the state; nothing when the lock is poisoned.
  std::optional<SessionState> snapshot() const { return state_->copy(); }

 private:
  std::shared_ptr<Guarded<SessionState>> state_;
  std::shared_ptr<Guarded<std::string>> error_log_;
  std::shared_ptr<ProgressCounters> counters_;
  std::shared_ptr<const Redraw> redraw_;
  std::chrono::steady_clock::time_point started_at_;
};

// "[HH:MM:SS] message" followed by CR LF.
std::string error_log_line(std::string_view message);

}  // namespace launcher
