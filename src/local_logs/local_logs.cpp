#include "local_logs/local_logs.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace launcher {

namespace {
// The crash report's own format version; it is not the launcher's version.
constexpr std::string_view CRASH_REPORT_VERSION = "1.1.0.0";
constexpr std::string_view START_MARKER = "######################## [START LOG] ########################";
constexpr std::string_view END_MARKER = "######################## [END LOG] ########################";

// The crash text of a fatal signal: it has no source location.
constexpr std::string_view SIGNAL_CRASH_LOCATION = "panicked at <signal>:0:0";
constexpr std::string_view SIGNAL_CRASH_MESSAGE = "fatal signal ";

constexpr std::string_view LOGS_FOLDER_NAME = "Logs";
constexpr std::string_view STARTUP_ERROR_FILE = "error.log";

constexpr std::string_view CRASH_FILE_SUFFIX = "_crash.txt";
constexpr mode_t CRASH_FILE_MODE = 0666;  // before the umask, like every other file the launcher writes

void write_crash_report(const std::filesystem::path& folder, const platform::CrashInfo& info) {
  const LocalTime time = local_now();
  const std::string report = format_crash_report(info, time, platform::crash_report_thread_name());
  const std::filesystem::path logs = folder / LOGS_FOLDER_NAME;
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec || !std::filesystem::is_directory(logs, ec)) return;
  (void)platform::write_file(logs / crash_report_file_name(time), report);
}

std::size_t put(char* out, std::size_t at, std::size_t capacity, std::string_view text) {
  for (char c : text) {
    if (at == capacity) break;
    out[at++] = c;
  }
  return at;
}

// The report of a fatal signal, built inside the signal handler: no allocation, no lock, no fmt.
std::size_t format_signal_report(char* out, std::size_t capacity, const platform::SignalCrashFacts& facts) {
  char time[19];
  platform::format_crash_time(time, facts.time, ' ', ':');
  std::size_t at = 0;
  at = put(out, at, capacity, START_MARKER);
  at = put(out, at, capacity, "\r\nVersion: ");
  at = put(out, at, capacity, CRASH_REPORT_VERSION);
  at = put(out, at, capacity, "\r\nTime: ");
  at = put(out, at, capacity, std::string_view(time, sizeof time));
  at = put(out, at, capacity, "\r\nOS: MacOSX x64\r\nThread: ");
  at = put(out, at, capacity, facts.main_thread ? "main" : "Unnamed");
  at = put(out, at, capacity, "\r\nTerminating: True\r\n\r\nException:\n");
  at = put(out, at, capacity, SIGNAL_CRASH_LOCATION);
  at = put(out, at, capacity, ":\n");
  at = put(out, at, capacity, SIGNAL_CRASH_MESSAGE);
  at = put(out, at, capacity, facts.signal_name);
  at = put(out, at, capacity, "\r\n");
  at = put(out, at, capacity, END_MARKER);
  at = put(out, at, capacity, "\r\n");
  return at;
}

// A fatal signal cannot look the folder up or create it in advance without leaving an empty
// "Logs" behind on every start: the folder is opened now, "Logs" is made at crash time.
void prepare_signal_report(const std::filesystem::path& folder) {
  platform::set_signal_report_formatter(format_signal_report);
  (void)platform::set_signal_report_folder(platform::SignalReportSlot::CRASH_REPORTS, folder, LOGS_FOLDER_NAME,
                                           CRASH_FILE_SUFFIX, CRASH_FILE_MODE);
}

}  // namespace

LocalTime local_now() { return platform::to_local_time(std::chrono::system_clock::now()); }

std::string crash_text(const platform::CrashInfo& info) {
  std::string text = fmt::format("panicked at {}:{}:{}", info.file, info.line, info.column);
  if (info.message) {
    text += ":\n";
    text += *info.message;
  }
  return text;
}

std::string format_crash_report(const platform::CrashInfo& info, const LocalTime& t, std::string_view thread_name) {
  std::string r;
  r += fmt::format("{}\r\n", START_MARKER);
  r += fmt::format("Version: {}\r\n", CRASH_REPORT_VERSION);
  r += fmt::format("Time: {:04}-{:02}-{:02} {:02}:{:02}:{:02}\r\n", t.year, t.month, t.day, t.hour, t.minute, t.second);
  r += fmt::format("OS: {} {}\r\n", "MacOSX", "x64");
  r += fmt::format("Thread: {}\r\n", thread_name);
  r += "Terminating: True\r\n";
  r += "\r\n";
  r += "Exception:\n";
  r += crash_text(info);
  r += "\r\n";
  r += fmt::format("{}\r\n", END_MARKER);
  return r;
}

std::string crash_report_file_name(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}_crash.txt", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

void install_crash_handler_in(std::filesystem::path folder) {
  prepare_signal_report(folder);
  platform::CrashHook previous = platform::take_crash_hook();
  platform::set_crash_hook([folder = std::move(folder), previous](const platform::CrashInfo& info) {
    write_crash_report(folder, info);
    if (previous) previous(info);
  });
}

void install_crash_handler() {
  {
    auto dir = executable_dir();
    prepare_signal_report(dir ? *dir : std::filesystem::path("."));
  }
  platform::CrashHook previous = platform::take_crash_hook();
  platform::set_crash_hook([previous](const platform::CrashInfo& info) {
    // Looked up at crash time: the executable may have been moved by a self-update meanwhile.
    auto dir = executable_dir();
    write_crash_report(dir ? *dir : std::filesystem::path("."), info);
    if (previous) previous(info);
  });
}

void write_startup_error(std::string_view message) {
  // A link left at the name is removed rather than followed, so the message never lands elsewhere.
  if (auto facts = platform::link_facts(STARTUP_ERROR_FILE);
      facts && facts->type == std::filesystem::file_type::symlink) {
    std::error_code ec;
    std::filesystem::remove(STARTUP_ERROR_FILE, ec);
  }
  (void)platform::write_file(STARTUP_ERROR_FILE, message, platform::File::CREATE_TRUNCATE | platform::File::NO_FOLLOW);
}

}  // namespace launcher
