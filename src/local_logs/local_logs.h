#pragma once
// What the launcher leaves on disk by itself: crash reports in "Logs" and the start-up error file.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/crash.h"
#include "platform/local_time.h"

namespace launcher {

using LocalTime = platform::LocalTime;

// The local wall-clock time used for every written timestamp.
LocalTime local_now();

// Chains the crash report writer onto the crash hooks: on every crash it writes
// "{folder}/Logs/{date}_{time}_crash.txt" and then calls the hook that was installed before.
// The folder is the executable's folder ("." when that cannot be determined). A fatal signal
// writes the same report from the signal handler (platform/crash.h) into the folder opened here;
// its crash text is "panicked at <signal>:0:0:" LF "fatal signal {name}".
void install_crash_handler();
// The same, with the folder given (tests).
void install_crash_handler_in(std::filesystem::path folder);

// "panicked at {file}:{line}:{column}" and, when there is one, ":" LF and the message.
std::string crash_text(const platform::CrashInfo& info);
// The whole report, byte for byte.
std::string format_crash_report(const platform::CrashInfo& info, const LocalTime& time, std::string_view thread_name);
// "{:04}-{:02}-{:02}_{:02}-{:02}-{:02}_crash.txt"
std::string crash_report_file_name(const LocalTime& time);

// Replaces the whole content of "error.log" in the working folder with the message (no line
// end). Write errors are ignored.
void write_startup_error(std::string_view message);

}  // namespace launcher
