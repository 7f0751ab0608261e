#pragma once
// Reporter: how the engine tells the session what it is doing. The session implements it (status
// line and history, file counter, telemetry and the error log); tests record the calls. Workers
// call it from several threads at once, so implementations must be thread-safe.

#include <cstdint>
#include <string_view>

namespace launcher {

class Reporter {
 public:
  virtual ~Reporter() = default;

  // A status line; it also becomes a history line ("İndiriliyor: {name}" ones are downloads).
  virtual void report_status(std::string_view text) = 0;
  virtual void set_file_counts(uint64_t done, uint64_t total) = 0;
  // A failure worth an error event: code such as "CHECK_FAILED" or "DOWNLOAD_FAILED_{name}".
  virtual void report_updater_error(std::string_view code, std::string_view message) = 0;
  // A structured log record of kind "warning" (the "[UPDATE_SKIPPED]" line).
  virtual void log_warning(std::string_view line) = 0;
};

}  // namespace launcher
