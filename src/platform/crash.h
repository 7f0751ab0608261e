#pragma once
// The crash hook chain. A crash (a panic, an exception escaping a thread, std::terminate or a
// fatal signal) runs the installed hook on the crashing thread. Installing a hook means taking
// the current one and installing one that does its work and then calls the taken one.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.h"
#include "platform/source_location.h"

namespace launcher::platform {

struct CrashInfo {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::optional<std::string> message;  // absent when the crash carried no text
};

using CrashHook = std::function<void(const CrashInfo&)>;

// Takes the installed hook out, leaving the default one (which prints the crash to stderr).
CrashHook take_crash_hook();
void set_crash_hook(CrashHook hook);
// Runs the installed hook on the calling thread.
void run_crash_hook(const CrashInfo& info);

// Thrown by panic() after the hooks ran, to unwind the thread. Only spawn() and the terminate
// handler should look at it.
struct PanicUnwind {};

// Runs the crash hooks here and then unwinds the calling thread.
[[noreturn]] void panic(std::string message, SourceLocation where = SourceLocation::current());
[[noreturn]] void panic_without_message(SourceLocation where = SourceLocation::current());

// Makes std::terminate run the hook chain before the process ends, and installs the fatal-signal
// handler. Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE) do not run the hook chain: the heap or
// a lock the hooks need may be what broke. The handler only writes the preformatted report into
// the folders opened in advance (below), with async-signal-safe calls, and then ends the process
// as the signal's default action would. A second thread that crashes meanwhile waits for that.
void install_fatal_handlers();

// What the signal handler knows about a crash. The local time is the real-time clock shifted by
// the UTC offset read when the handlers or a report folder were installed (the handler cannot
// read the time-zone rules); a daylight-saving switch during the run is therefore not seen.
struct SignalCrashFacts {
  LocalTime time;
  bool main_thread = false;
  const char* signal_name = "";  // "SIGSEGV", ...
};
// Formats the report into `buffer` without allocating, locking or stdio; returns the bytes used
// (at most `capacity`). Runs inside the signal handler.
using SignalReportFormatter = std::size_t (*)(char* buffer, std::size_t capacity, const SignalCrashFacts& facts);
void set_signal_report_formatter(SignalReportFormatter formatter);

// The folders a fatal signal's report is written into, one per owner.
enum class SignalReportSlot { CRASH_REPORTS = 0, TELEMETRY_SPOOL = 1 };
// Opens `folder` now (without following a link). The handler then writes the report as
// "{YYYY-MM-DD_hh-mm-ss}{suffix}" into it, or into `subfolder` of it (created at crash time when
// missing, never through a link) when that is not empty. Replaces what the slot held; false when
// the folder cannot be opened or a name is too long (the slot is then empty).
bool set_signal_report_folder(SignalReportSlot slot, const std::filesystem::path& folder, std::string_view subfolder,
                              std::string_view suffix, mode_t file_mode);
void clear_signal_report_folder(SignalReportSlot slot);

// "{YYYY-MM-DD_hh-mm-ss}" of a local time into `out` (19 bytes, no terminator), as the handler
// names its files; `date_time_separator` between the date and the time, `time_separator` in the time.
void format_crash_time(char* out, const LocalTime& time, char date_time_separator, char time_separator);
// The local time of a Unix instant with a fixed UTC offset, by arithmetic only.
LocalTime local_time_with_offset(int64_t unix_seconds, int64_t utc_offset_seconds);

// The thread name a crash report shows: "main" on the main thread, "Unnamed" on every other (the
// names given to spawn() are for diagnostics, not for reports).
std::string_view crash_report_thread_name();

}  // namespace launcher::platform
