/*
 * Turns one line of the launcher's log into up to three things: a breadcrumb, a structured log
 * record and an error event. telemetry_log stamps the line with the clock, telemetry_log_at picks
 * the outputs by kind, and send_log_item builds the envelope on the calling thread, leaving only
 * the post to the sender. The state shared between threads is the start of the clock here and the
 * limiter's counts.
 */
#include "telemetry/log_records.h"

#include <atomic>
#include <chrono>
#include <string>

#include "telemetry/config.h"
#include "telemetry/events.h"
#include "telemetry/limiter.h"
#include "telemetry/telemetry.h"
#include "telemetry/transport.h"
#include "telemetry/wire.h"

namespace launcher {

using nlohmann::json;

namespace {

// Monotonic nanoseconds of the first telemetry_log call; -1 until then.
std::atomic<int64_t> log_clock_start{-1};

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t log_clock_ms() {
  const int64_t now = monotonic_ns();
  int64_t start = log_clock_start.load();
  // Threads racing on the first call agree on one start: the loser's failed exchange loads the
  // winner's value into `start`.
  if (start < 0 && log_clock_start.compare_exchange_strong(start, now)) start = now;
  return (now - start) / 1'000'000;
}

json string_attribute(std::string_view value) { return {{"value", value}, {"type", "string"}}; }

}  // namespace

void reset_log_clock() { log_clock_start = -1; }

json build_log_record(std::string_view level, std::string_view body) {
  const TelemetryConfig* config = telemetry_config();
  return {
      {"timestamp", unix_time_seconds()},
      {"trace_id", new_event_id()},
      {"level", level},
      {"body", body},
      {"attributes",
       {
           {"app", string_attribute("launcher")},
           {"quillbeck.tenant", string_attribute(config != nullptr ? config->tenant : "")},
           {"sentry.release", string_attribute(release_name())},
           {"sentry.environment", string_attribute("production")},
       }},
  };
}

json log_item_header() {
  return {{"type", "log"}, {"item_count", 1}, {"content_type", "application/vnd.sentry.items.log+json"}};
}

std::string log_envelope_text(const json& record) {
  json items = json::array();
  // One record per array, to match the item_count of 1 in the header.
  items.push_back(record);
  return envelope_text(log_item_header(), json{{"items", std::move(items)}});
}

void send_log_item(std::string_view level, std::string_view body) {
  const TelemetryConfig* config = telemetry_config();
  if (config == nullptr) return;
  std::string text = log_envelope_text(build_log_record(level, body));
  // The captured pointer stays valid after a reset, because configurations are not freed.
  start_sender([config, text = std::move(text)] {
    (void)post_telemetry(config->envelope_url, config->public_key, "application/x-sentry-envelope", text);
  });
}

void telemetry_log_at(std::string_view line, std::string_view kind, int64_t now_ms) {
  if (line.empty() || !telemetry_enabled()) return;
  try {
    if (kind == "error" || kind == "warning") {
      add_breadcrumb(line, kind, now_ms);
      bool admitted = false;
      uint64_t log_line_keys = 0;
      // The lock covers only the admission and a copy of the key count; scrubbing, sending and
      // reporting come after its release.
      limiter_state().update_even_if_poisoned([&](LimiterState& state) {
        admitted = admit_log_record(state, now_ms);
        log_line_keys = state.distinct_count[LOG_LINE_KIND];
      });
      if (admitted) send_log_item(kind == "error" ? "error" : "warn", scrub_secrets(line));
      // Independent of `admitted`: an error line refused as a log record can still become an
      // event. Once 25 keys are used the call is skipped, as allow_once admits no more.
      if (kind == "error" && log_line_keys < MAX_DISTINCT_KEYS) report_log_error(line);
    } else {
      add_breadcrumb(line, "info", now_ms);
    }
  } catch (...) {
    // Best-effort: a log line never fails its caller.
  }
}

void telemetry_log(std::string_view line, std::string_view kind) {
  // Tested here too, so that a skipped line does not start the clock.
  if (line.empty() || !telemetry_enabled()) return;
  telemetry_log_at(line, kind, log_clock_ms());
}

}  // namespace launcher
