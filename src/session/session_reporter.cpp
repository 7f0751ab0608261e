/*
 * Turns the engine's reports into changes of the shared session and into telemetry; updater errors
 * go to both, warnings to telemetry alone.
 */
#include "session/session_reporter.h"

#include <fmt/format.h>

#include "telemetry/telemetry.h"

namespace launcher {

void SessionReporter::report_status(std::string_view text) { session_.report_status(text); }

void SessionReporter::set_file_counts(uint64_t done, uint64_t total) { session_.set_file_counts(done, total); }

void SessionReporter::report_updater_error(std::string_view code, std::string_view message) {
  send_updater_error_event(code, message);
  // Code E1 with message "x" gives "[E1] x".
  const std::string line = fmt::format("[{}] {}", code, message);
  session_.push_history(line, HistoryKind::Error);
  session_.append_error_log(line);
}

void SessionReporter::log_warning(std::string_view line) { telemetry_log(line, "warning"); }

}  // namespace launcher
