#pragma once
// The process-wide limiter that keeps one launcher from flooding the service: each problem is
// reported once, at most 25 distinct problems per kind, breadcrumbs and log records rate-limited.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/guarded.h"

namespace launcher {

// Kinds of limited keys: error lines of the launcher's log (and the related line of a reported
// failure), and exceptions (exception and updater error events).
inline constexpr int LOG_LINE_KIND = 0;
inline constexpr int EXCEPTION_KIND = 1;
inline constexpr uint64_t MAX_DISTINCT_KEYS = 25;
inline constexpr uint64_t MAX_LOG_RECORDS = 5000;

struct TokenBucket {
  double rate = 0;  // tokens per second
  double capacity = 0;
  double tokens = 0;
  int64_t last_ms = -1;  // negative: never used

  // Refills for the time since the last take, then takes one token if there is one.
  bool take(int64_t now_ms);
};

struct LimiterState {
  std::set<std::string> reported_keys;
  std::array<uint64_t, 2> distinct_count{0, 0};
  TokenBucket breadcrumb_bucket{20.0, 40.0, 40.0, -1};
  TokenBucket log_bucket{10.0, 50.0, 50.0, -1};
  uint64_t log_records_accepted = 0;
  uint64_t dropped_events = 0;
  uint64_t dropped_breadcrumbs = 0;
  uint64_t dropped_log_records = 0;
};

// A poisoned limiter is still used (update_even_if_poisoned): losing the limits would be worse
// than a half-made count.
Guarded<LimiterState>& limiter_state();
void reset_limiter_state();

// Admits the key "{kind}|{text}" once per process and at most 25 keys per kind. The caller holds
// the limiter's lock.
bool allow_once(LimiterState& state, int kind, std::string_view text);
// Admission of one log record at now_ms, counting refusals. The caller holds the limiter's lock.
bool admit_log_record(LimiterState& state, int64_t now_ms);

}  // namespace launcher
