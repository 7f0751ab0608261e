/*
 * Builds telemetry events, passes them to send_event and collects the breadcrumbs they carry. A
 * report asks the shared limiter first, and only an admitted one goes on to build_event, which
 * takes in the configuration, the breadcrumb ring and the drop counters; fatal exceptions are
 * admitted regardless. The exception and updater paths also mark the matching log line in the
 * limiter, so report_log_error does not report the same error again. The limiter and the ring have
 * separate guards, taken one after the other and not nested here.
 */
#include "telemetry/events.h"

#include <optional>
#include <string>

#include "common/text.h"
#include "telemetry/config.h"
#include "telemetry/limiter.h"
#include "telemetry/telemetry.h"
#include "telemetry/transport.h"
#include "telemetry/wire.h"

namespace launcher {

using nlohmann::json;

Guarded<BreadcrumbRing>& breadcrumb_ring() {
  // Never destroyed: a thread still logging while main returns must not find it freed.
  static auto* ring = new Guarded<BreadcrumbRing>();
  return *ring;
}

void clear_breadcrumbs() {
  breadcrumb_ring().update_even_if_poisoned([](BreadcrumbRing& ring) { ring.clear(); });
}

// now_ms only feeds the rate limit; the crumb's own timestamp is read from unix_time_seconds. A
// refused message is counted and dropped before any JSON is built.
void add_breadcrumb(std::string_view message, std::string_view level, int64_t now_ms) {
  bool admitted = false;
  limiter_state().update_even_if_poisoned([&](LimiterState& state) {
    admitted = state.breadcrumb_bucket.take(now_ms);
    if (!admitted) ++state.dropped_breadcrumbs;
  });
  if (!admitted) return;
  json crumb = {
      {"timestamp", unix_time_seconds()},
      {"message", scrub_secrets(utf8_prefix(message, BREADCRUMB_MESSAGE_LENGTH))},
      {"category", "launcher"},
      {"level", level},
  };
  breadcrumb_ring().update([&](BreadcrumbRing& ring) {
    ring.push_back(std::move(crumb));
    while (ring.size() > MAX_BREADCRUMBS) ring.pop_front();
  });
}

json build_event(std::string_view level, std::string_view category) {
  const TelemetryConfig* config = telemetry_config();
  // Without a configuration the tenant and system version are left empty, and the event is still
  // built.
  const std::string tenant = config != nullptr ? config->tenant : "";
  const std::string os_version = config != nullptr ? config->os_version : "";

  json breadcrumbs = json::array();
  // The crumbs are moved out of a private copy, so the ring keeps its own and later events can
  // carry them again. When no copy can be had, the list stays empty.
  if (auto copy = breadcrumb_ring().copy()) {
    for (auto& crumb : *copy) breadcrumbs.push_back(std::move(crumb));
  }
  json event = {
      {"event_id", new_event_id()},
      {"timestamp", unix_time_seconds()},
      {"platform", "native"},
      {"level", level},
      {"logger", "launcher"},
      {"release", release_name()},
      {"dist", "osx-x64"},
      {"environment", "production"},
      {"tags", {{"app", "launcher"}, {"tenant", tenant}, {"category", category}}},
      {"extra", json::object()},
      {"breadcrumbs", {{"values", std::move(breadcrumbs)}}},
      {"contexts", {{"os", {{"name", "macOS"}, {"version", os_version}}}, {"runtime", {{"name", RUNTIME_NAME}}}}},
  };

  uint64_t dropped_events = 0;
  uint64_t dropped_logs = 0;
  // The counters are read but not reset here, so events report running totals. Three dropped
  // events and no dropped logs give "events=3 logs=0"; with both at zero the entry is left out.
  limiter_state().update_even_if_poisoned([&](LimiterState& state) {
    dropped_events = state.dropped_events;
    dropped_logs = state.dropped_log_records;
  });
  if (dropped_events != 0 || dropped_logs != 0) {
    event["extra"]["sentry_dropped"] =
        "events=" + std::to_string(dropped_events) + " logs=" + std::to_string(dropped_logs);
  }
  return event;
}

namespace {}  // namespace

json exception_member(std::string_view type, std::string_view message, std::string_view mechanism, bool handled) {
  json value = json::object();
  value["type"] = type;
  value["value"] = scrub_secrets(message);
  value["mechanism"] = {{"type", mechanism}, {"handled", handled}};
  json values = json::array();
  values.push_back(std::move(value));
  return {{"values", std::move(values)}};
}

void capture_exception(std::string_view mechanism, std::string_view exception_type, std::string_view message,
                       bool fatal, std::optional<std::string_view> related_line) {
  if (!telemetry_enabled()) return;
  try {
    // Messages that normalise to the same text share a key, so for one mechanism and type they
    // count as the same error.
    const std::string key = std::string(mechanism) + "|" + std::string(exception_type) + "|" + normalize_text(message);
    const std::optional<std::string> related_key =
        related_line ? std::optional<std::string>(normalize_text(*related_line)) : std::nullopt;

    // Starts as true because a fatal error skips the exception check below. The related line is
    // marked in either case, even when the exception itself proves to be a repeat.
    bool admitted = true;
    limiter_state().update_even_if_poisoned([&](LimiterState& state) {
      // Marks the related log line as reported, so its error log line raises no second event.
      if (related_key) (void)allow_once(state, LOG_LINE_KIND, *related_key);
      if (!fatal) admitted = allow_once(state, EXCEPTION_KIND, key);
    });
    if (!admitted) return;

    json event = build_event(fatal ? "fatal" : "error", mechanism);
    event["exception"] = exception_member(exception_type, message, mechanism, !fatal);
    send_event(event, fatal);
  } catch (...) {
    // Best-effort: a failure to report is never the caller's problem.
  }
}

void send_updater_error_event(std::string_view code, std::string_view message) {
  if (!telemetry_enabled()) return;
  try {
    // Code "E1" and message "disk full" mark the line "[E1] disk full", which then raises no event
    // of its own when it is logged as an error.
    const std::string line = "[" + std::string(code) + "] " + std::string(message);
    const std::string line_key = normalize_text(line);
    // The code is not part of this key, so one message under two codes is admitted as one error.
    // It has the same shape as the keys of capture_exception.
    const std::string key = "updater|UpdaterError|" + normalize_text(message);
    bool admitted = false;
    limiter_state().update_even_if_poisoned([&](LimiterState& state) {
      (void)allow_once(state, LOG_LINE_KIND, line_key);
      admitted = allow_once(state, EXCEPTION_KIND, key);
    });
    if (!admitted) return;

    json event = build_event("error", "updater");
    event["exception"] = exception_member("UpdaterError", message, "updater", true);
    event["extra"]["context"] = scrub_secrets(code);
    send_event(event, false);
  } catch (...) {
  }
}

void report_log_error(std::string_view line) {
  bool room = false;
  // A first look that saves normalising the line when the kind is already full. The guard is
  // released in between, so allow_once below still makes the actual decision.
  limiter_state().update_even_if_poisoned(
      [&](LimiterState& state) { room = state.distinct_count[LOG_LINE_KIND] < MAX_DISTINCT_KEYS; });
  if (!room) return;  // nothing is counted once the kind is full
  const std::string key = normalize_text(line);
  bool admitted = false;
  limiter_state().update_even_if_poisoned(
      [&](LimiterState& state) { admitted = allow_once(state, LOG_LINE_KIND, key); });
  if (!admitted) return;

  json event = build_event("error", "updater.log");
  event["message"] = {{"formatted", scrub_secrets(line)}};
  // The normalised line serves as the fingerprint too, so events are grouped by the same text that
  // limits them.
  event["fingerprint"] = json::array({"launcher-log-error", key});
  send_event(event, false);
}

std::string panic_description(const platform::CrashInfo& info) {
  std::string text = "panicked at " + info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  if (info.message) text += ":\n" + *info.message;
  return text;
}

void report_panic(const platform::CrashInfo& info) {
  // The description is built before capture_exception enters its own try block, so a failure there
  // has to be caught here.
  try {
    capture_exception("panic", "panic", panic_description(info), true);
  } catch (...) {
  }
}

}  // namespace launcher
