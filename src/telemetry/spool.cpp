/*
 * Vets the private folder that holds unsent events, and turns crash reports left there into such
 * events. usable_spool_dir must accept a folder before it is used; prepare_signal_crash_spool then
 * points the fatal-signal handler at it. On a later start spool_signal_crashes collects what the
 * handler wrote, extracts the text with signal_crash_text and writes each event as a new spool
 * file, ready for flush_spool to list and send.
 */
#include "telemetry/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/crash.h"
#include "platform/file.h"
#include "telemetry/events.h"
#include "telemetry/transport.h"
#include "telemetry/wire.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
constexpr std::string_view PROBE_NAME = ".write-test";
constexpr std::string_view EXCEPTION_HEADER = "Exception:\n";
constexpr std::string_view REPORT_END = "\r\n######################## [END LOG] ########################";
constexpr std::string_view SIGNAL_CRASH_CATEGORY = "panic";

// Closes the descriptor on each early return below. Copying is deleted because two owners would
// close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool usable_spool_dir(const fs::path& dir, bool create_parents) {
  std::error_code ec;
  // The error is not looked at: if the parent is still missing, mkdir fails next.
  if (create_parents && dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // EEXIST says only that something has this name; the lstat checks decide whether it will do.
  if (::mkdir(dir.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) return false;
  struct stat before {};
  if (::lstat(dir.c_str(), &before) != 0 || !S_ISDIR(before.st_mode) || before.st_uid != ::geteuid()) return false;
  // The folder checked above is the one opened: a swap for a link in between is refused here.
  Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return false;
  struct stat opened {};
  if (::fstat(folder.get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
      opened.st_uid != ::geteuid()) {
    return false;
  }
  // For example, 0755 & 077 gives 055, so the mode is narrowed; 0700 gives 0 and is left alone.
  // Using the descriptor changes the folder just checked, whatever the path names by now.
  if ((opened.st_mode & 077) != 0 && ::fchmod(folder.get(), PRIVATE_FOLDER_MODE) != 0) return false;

  // A fresh probe each time: one left behind (or planted, a link or a FIFO) is removed, never
  // written through or waited on.
  const std::string probe(PROBE_NAME);
  (void)::unlinkat(folder.get(), probe.c_str(), 0);
  const int fd =
      ::openat(folder.get(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  // A probe that cannot be removed also rules the folder out, since sent events have to be deleted
  // from it.
  return ::unlinkat(folder.get(), probe.c_str(), 0) == 0;
}

std::vector<fs::path> list_plain_files(const fs::path& dir, std::string_view suffix, std::error_code& ec) {
  std::vector<fs::path> files;
  // An error midway ends the loop with the files found so far and `ec` set, so a caller that needs
  // the full list must test `ec`.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!path.native().ends_with(suffix)) continue;
    std::error_code kind_ec;
    // symlink_status: a link to a regular file is still a link.
    if (!fs::is_regular_file(it->symlink_status(kind_ec)) || kind_ec) continue;
    files.push_back(path);
  }
  return files;
}

bool write_spool_file(const fs::path& path, std::string_view text) {
  return platform::write_file(path, text, platform::File::CREATE_EXCLUSIVE | platform::File::NO_FOLLOW | O_NONBLOCK,
                              SPOOL_FILE_MODE)
      .has_value();
}

std::optional<std::string> signal_crash_text(std::string_view report) {
  const std::size_t header = report.find(EXCEPTION_HEADER);
  if (header == std::string_view::npos) return std::nullopt;
  const std::size_t start = header + EXCEPTION_HEADER.size();
  // Searched from the end, so an end marker inside the crash text does not cut it short. With the
  // header at 100 the text starts at 111, and an end at 150 yields 39 characters.
  const std::size_t end = report.rfind(REPORT_END);
  if (end == std::string_view::npos || end < start) return std::nullopt;
  return std::string(report.substr(start, end - start));
}

void spool_signal_crashes(const fs::path& spool_dir) {
  std::error_code ec;
  std::vector<fs::path> reports = list_plain_files(spool_dir, SIGNAL_CRASH_SUFFIX, ec);
  std::sort(reports.begin(), reports.end());
  for (const fs::path& report : reports) {
    auto bytes = platform::read_whole_file(report, MAX_SIGNAL_CRASH_BYTES,
                                           platform::File::READ_ONLY | platform::File::NO_FOLLOW);
    // A report that cannot be read stays in the folder and is tried again at the next start.
    if (!bytes) continue;
    std::error_code remove_ec;
    const std::optional<std::string> text = signal_crash_text(*bytes);
    if (!text) {
      fs::remove(report, remove_ec);  // not a report: nothing to send from it
      continue;
    }
    nlohmann::json event = build_event("fatal", SIGNAL_CRASH_CATEGORY);
    event["exception"] = exception_member("panic", *text, "panic", false);
    // The event goes first: a crash in between sends it twice rather than never.
    if (!write_spool_file(spool_dir / (new_event_id() + std::string(SPOOL_SUFFIX)), json_text(event))) continue;
    fs::remove(report, remove_ec);
  }
}

// The suffix passed here is the one spool_signal_crashes lists by; if they differed, reports would
// not be found.
void prepare_signal_crash_spool(const fs::path& spool_dir) {
  (void)platform::set_signal_report_folder(platform::SignalReportSlot::TELEMETRY_SPOOL, spool_dir, "",
                                           SIGNAL_CRASH_SUFFIX, SPOOL_FILE_MODE);
}

}  // namespace launcher
