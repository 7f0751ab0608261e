#pragma once
// Telemetry entry points. Telemetry is best-effort: nothing here shows, logs or returns its own
// failures, and while telemetry is off every entry point returns at once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// Reads the build's DSN once per process; later calls do nothing.
void telemetry_init(std::string_view tenant_slug);
// The same with the project address and the launcher folder given; telemetry_init passes the
// build's DSN and base_dir(). The first call of either wins.
void telemetry_init_with(std::string_view dsn, std::string_view tenant_slug, const std::filesystem::path& base_dir);
bool telemetry_enabled();
// The spool folder for unsent events, when telemetry is on and one was found.
std::optional<std::filesystem::path> telemetry_spool_dir();
// Re-sends events spooled by earlier runs (a sender job started at start-up).
void flush_spool(const std::filesystem::path& spool_dir);
// Queues the job for the one sender thread (started with the first job), which runs jobs in order;
// telemetry_flush() waits for them. Nothing while telemetry is off; dropped when the queue is full.
void start_sender(std::function<void()> job);
// Waits at most 500 ms in total for sender jobs still queued or running.
void telemetry_flush();

// An exception or crash report. The related line marks a log line as already reported.
void capture_exception(std::string_view mechanism, std::string_view exception_type, std::string_view message,
                       bool fatal, std::optional<std::string_view> related_line = std::nullopt);
// The event half of an update engine failure report; the session adds the history and error-log
// lines.
void send_updater_error_event(std::string_view code, std::string_view message);
// One line of the launcher's own log with its kind word ("error", "warning", "info", ...).
void telemetry_log(std::string_view line, std::string_view kind);

// Every text bound for telemetry passes through this: cut to 2000 characters, credentials,
// bearer tokens and long hexadecimal words masked.
std::string scrub_secrets(std::string_view text);
// A short grouping key: scrubbed, with everything that varies between occurrences of the same
// problem (quoted strings, paths, GUIDs, hexadecimal words, numbers, white space) replaced.
std::string normalize_text(std::string_view text);

// The parts of a project address; nothing when the address is empty or malformed.
struct DsnParts {
  std::string store_url;
  std::string envelope_url;
  std::string public_key;
};
std::optional<DsnParts> parse_dsn(std::string_view dsn);

}  // namespace launcher
