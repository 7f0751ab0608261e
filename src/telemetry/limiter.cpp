/*
 * Decides whether an event or log record may go out, using token buckets, caps and a set of keys
 * already seen. The counts live in one LimiterState shared by the whole process.
 */
#include "telemetry/limiter.h"

#include <algorithm>
#include <cmath>

namespace launcher {

// The first call only starts the clock and spends from the initial tokens. At rate 10, 250 ms add
// 2.5 tokens; a clock running back adds none.
bool TokenBucket::take(int64_t now_ms) {
  if (last_ms < 0) {
    last_ms = now_ms;
  } else if (now_ms > last_ms) {
    const double refilled = tokens + static_cast<double>(now_ms - last_ms) * rate / 1000.0;
    tokens = std::isnan(refilled) ? capacity : std::min(capacity, refilled);
    last_ms = now_ms;
  }
  if (tokens >= 1.0) {
    tokens -= 1.0;
    return true;
  }
  return false;
}

Guarded<LimiterState>& limiter_state() {
  // Never destroyed: a thread still logging while main returns must not find it freed.
  static auto* state = new Guarded<LimiterState>();
  return *state;
}

void reset_limiter_state() {
  limiter_state().update_even_if_poisoned([](LimiterState& s) { s = LimiterState{}; });
}

bool allow_once(LimiterState& state, int kind, std::string_view text) {
  const auto index = static_cast<std::size_t>(kind == LOG_LINE_KIND ? 0 : 1);
  // At the cap even a key already reported is refused here.
  if (state.distinct_count[index] >= MAX_DISTINCT_KEYS) {
    ++state.dropped_events;
    return false;
  }
  std::string key = std::to_string(index) + "|" + std::string(text);
  if (state.reported_keys.insert(std::move(key)).second) {
    ++state.distinct_count[index];
    return true;
  }
  ++state.dropped_events;
  return false;
}

bool admit_log_record(LimiterState& state, int64_t now_ms) {
  // The cap is tested first, so past 5000 records no token is spent.
  if (state.log_records_accepted >= MAX_LOG_RECORDS || !state.log_bucket.take(now_ms)) {
    ++state.dropped_log_records;
    return false;
  }
  ++state.log_records_accepted;
  return true;
}

}  // namespace launcher
