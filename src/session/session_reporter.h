#pragma once
// The session's side of the engine's Reporter: status lines and history, the file counter,
// updater errors (telemetry event, history line and error-log line) and warning log records.

#include "session/state.h"
#include "updater/reporter.h"

namespace launcher {

class SessionReporter final : public Reporter {
 public:
  explicit SessionReporter(SessionHandle session) : session_(std::move(session)) {}

  void report_status(std::string_view text) override;
  void set_file_counts(uint64_t done, uint64_t total) override;
  void report_updater_error(std::string_view code, std::string_view message) override;
  void log_warning(std::string_view line) override;

 private:
  SessionHandle session_;
};

}  // namespace launcher
