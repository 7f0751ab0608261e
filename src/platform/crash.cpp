#include "platform/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/thread.h"

namespace launcher::platform {

namespace {

void default_hook(const CrashInfo& info) {
  std::string text = "thread '" + current_thread_name() + "' panicked at " + info.file + ":" +
                     std::to_string(info.line) + ":" + std::to_string(info.column);
  if (info.message) text += ":\n" + *info.message;
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Never destroyed: a thread that crashes while the process runs its static destructors still
// finds the chain.
struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<const CrashHook> hook;
};
HookSlot& hook_slot() {
  static auto* slot = new HookSlot();
  return *slot;
}

// Set while the hooks run for the current thread's crash, so the terminate handler does not run
// them a second time for a panic that unwound out of main().
thread_local bool hooks_ran_for_panic = false;

}  // namespace

CrashHook take_crash_hook() {
  HookSlot& slot = hook_slot();
  std::lock_guard lock(slot.mutex);
  std::shared_ptr<const CrashHook> taken = std::move(slot.hook);
  slot.hook.reset();
  if (!taken) return default_hook;
  return *taken;
}

void set_crash_hook(CrashHook hook) {
  auto shared = std::make_shared<const CrashHook>(std::move(hook));
  HookSlot& slot = hook_slot();
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(shared);
}

void run_crash_hook(const CrashInfo& info) {
  std::shared_ptr<const CrashHook> hook;
  {
    HookSlot& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    hook = slot.hook;
  }
  if (hook && *hook) {
    (*hook)(info);
  } else {
    default_hook(info);
  }
}

void panic(std::string message, SourceLocation where) {
  run_crash_hook(CrashInfo{where.file_name(), where.line(), where.column(), std::move(message)});
  hooks_ran_for_panic = true;
  throw PanicUnwind{};
}

void panic_without_message(SourceLocation where) {
  run_crash_hook(CrashInfo{where.file_name(), where.line(), where.column(), std::nullopt});
  hooks_ran_for_panic = true;
  throw PanicUnwind{};
}

namespace {

std::atomic<bool> terminate_in_progress{false};

void on_terminate() {
  if (!hooks_ran_for_panic && !terminate_in_progress.exchange(true)) {
    std::optional<std::string> message;
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
    } else {
      message = "terminate called without an active exception";
    }
    run_crash_hook(CrashInfo{"<terminate>", 0, 0, message});
  }
  std::abort();
}

// Everything below is read by the signal handler: plain values and atomics set up in advance.
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t MAX_NAME = 64;
constexpr std::size_t REPORT_CAPACITY = 4096;
// Should writing the report itself get stuck (a folder on a hung network mount), SIGALRM's
// default action ends the process after this long.
constexpr unsigned REPORT_TIME_LIMIT_SECONDS = 5;

struct ReportFolder {
  std::atomic<int> fd{-1};
  char subfolder[MAX_NAME] = {};
  char suffix[MAX_NAME] = {};
  mode_t mode = 0644;
};
ReportFolder report_folders[2];
std::mutex report_folders_mutex;  // for the setters only; the handler never takes it
std::atomic<SignalReportFormatter> report_formatter{nullptr};
std::atomic<int64_t> utc_offset_seconds{0};
std::atomic<bool> signal_in_progress{false};
// The main thread's alternate stack, so a stack overflow there still gets its report.
alignas(16) char main_signal_stack[64 * 1024];

void refresh_utc_offset() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr) utc_offset_seconds.store(local.tm_gmtoff);
}

std::size_t copy_text(char* out, std::size_t at, std::size_t capacity, const char* text) {
  while (*text != '\0' && at < capacity) out[at++] = *text++;
  return at;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_report_into(ReportFolder& folder, const char* name, const char* report, std::size_t size) {
  const int base = folder.fd.load();
  if (base < 0) return;
  int dir = base;
  if (folder.subfolder[0] != '\0') {
    (void)::mkdirat(base, folder.subfolder, 0777);
    dir = ::openat(base, folder.subfolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
  }
  // O_NONBLOCK: a FIFO planted under the name cannot hold the handler.
  const int out = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, folder.mode);
  if (out >= 0) {
    write_all(out, report, size);
    ::close(out);
  }
  if (dir != base) ::close(dir);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "SIGNAL";
  }
}

// Async-signal-safe calls only: no allocation, no lock, no stdio, no hook.
void on_fatal_signal(int sig) {
  if (signal_in_progress.exchange(true)) {
    // Another thread is writing its report; it ends the process when done.
    for (;;) ::pause();
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGALRM, &default_action, nullptr);
  ::alarm(REPORT_TIME_LIMIT_SECONDS);

  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  SignalCrashFacts facts;
  facts.time = local_time_with_offset(now.tv_sec, utc_offset_seconds.load());
  facts.main_thread = is_main_thread();
  facts.signal_name = signal_name(sig);

  char report[REPORT_CAPACITY];
  std::size_t size = 0;
  if (SignalReportFormatter formatter = report_formatter.load()) size = formatter(report, sizeof report, facts);
  if (size > sizeof report) size = sizeof report;
  if (size > 0) {
    write_all(STDERR_FILENO, report, size);
    for (ReportFolder& folder : report_folders) {
      char name[2 * MAX_NAME];
      format_crash_time(name, facts.time, '_', '-');
      std::size_t at = copy_text(name, 19, sizeof name - 1, folder.suffix);
      name[at] = '\0';
      write_report_into(folder, name, report, size);
    }
  }

  // Leave as the default action would: the signal is blocked while this handler runs, so the
  // raised one is delivered, with the default action, as soon as the handler returns (a faulting
  // instruction also faults again).
  ::sigaction(sig, &default_action, nullptr);
  ::raise(sig);
}

bool copy_name(char (&out)[MAX_NAME], std::string_view name) {
  if (name.size() >= MAX_NAME || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  return true;
}

}  // namespace

void install_fatal_handlers() {
  std::set_terminate(on_terminate);
  refresh_utc_offset();
  stack_t alternate{};
  alternate.ss_sp = main_signal_stack;
  alternate.ss_size = sizeof main_signal_stack;
  if (is_main_thread()) ::sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // While one report is written, a second fatal signal on the same thread takes its default
  // action at once instead of entering the handler again.
  for (int sig : FATAL_SIGNALS) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_ONSTACK;
  for (int sig : FATAL_SIGNALS) ::sigaction(sig, &action, nullptr);
}

void set_signal_report_formatter(SignalReportFormatter formatter) { report_formatter.store(formatter); }

bool set_signal_report_folder(SignalReportSlot slot, const std::filesystem::path& folder, std::string_view subfolder,
                              std::string_view suffix, mode_t file_mode) {
  clear_signal_report_folder(slot);
  std::lock_guard lock(report_folders_mutex);
  refresh_utc_offset();
  ReportFolder& entry = report_folders[static_cast<int>(slot)];
  if (!copy_name(entry.subfolder, subfolder) || !copy_name(entry.suffix, suffix)) return false;
  entry.mode = file_mode;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  entry.fd.store(fd);
  return true;
}

void clear_signal_report_folder(SignalReportSlot slot) {
  std::lock_guard lock(report_folders_mutex);
  const int old = report_folders[static_cast<int>(slot)].fd.exchange(-1);
  if (old >= 0) ::close(old);
}

void format_crash_time(char* out, const LocalTime& t, char date_time_separator, char time_separator) {
  auto put = [&out](int value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out += digits;
  };
  put(t.year, 4);
  *out++ = '-';
  put(t.month, 2);
  *out++ = '-';
  put(t.day, 2);
  *out++ = date_time_separator;
  put(t.hour, 2);
  *out++ = time_separator;
  put(t.minute, 2);
  *out++ = time_separator;
  put(t.second, 2);
}

LocalTime local_time_with_offset(int64_t unix_seconds, int64_t utc_offset) {
  if (unix_seconds < 0) unix_seconds = 0;  // a clock before 1970 counts as 1970-01-01 00:00:00 UTC
  int64_t local = unix_seconds + utc_offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t second_of_day = local - days * 86400;
  // Civil date from a day count (Howard Hinnant's days_from_civil, inverted).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  LocalTime t;
  t.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  t.month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  t.year = static_cast<int>(year_of_era + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(second_of_day / 3600);
  t.minute = static_cast<int>(second_of_day / 60 % 60);
  t.second = static_cast<int>(second_of_day % 60);
  return t;
}

std::string_view crash_report_thread_name() { return is_main_thread() ? "main" : "Unnamed"; }

}  // namespace launcher::platform
