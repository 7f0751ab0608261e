#pragma once
// The spool folder: private to the user, never reached through a link, and read and written only
// in ways that another local user cannot bend (no links followed, no blocking on a FIFO).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// A report a fatal signal wrote into the spool (platform/crash.h); the next start turns it into
// the fatal event.
inline constexpr std::string_view SIGNAL_CRASH_SUFFIX = "_crash.pending";
// A report is a few hundred bytes; anything much larger was not written by the handler.
inline constexpr std::size_t MAX_SIGNAL_CRASH_BYTES = 64 * 1024;

// Creates the folder 0700 (its parents too when `create_parents`) and accepts it only when lstat
// shows a real folder owned by the effective user; a wider mode is narrowed to 0700. Then an empty
// ".write-test" is created exclusively, without following a link and without blocking, and removed.
bool usable_spool_dir(const std::filesystem::path& dir, bool create_parents);
// Where the folder may go when the launcher folder cannot hold it, best first, each with whether
// missing parents may be created. Per system (linux/, mac/).
struct SpoolFallback {
  std::filesystem::path dir;
  bool create_parents = false;
};
std::vector<SpoolFallback> spool_fallbacks();

// Regular files (not links) in the folder whose names end with the suffix; empty when it cannot
// be listed (`ec` says why).
std::vector<std::filesystem::path> list_plain_files(const std::filesystem::path& dir, std::string_view suffix,
                                                    std::error_code& ec);
// Creates a new spool file (exclusively, 0600, no link followed, never blocking) with the text.
bool write_spool_file(const std::filesystem::path& path, std::string_view text);

// The crash text in a report's "Exception:" block; nothing when the report is not one.
std::optional<std::string> signal_crash_text(std::string_view report);
// Turns every signal report in the spool into a spooled fatal event and removes the report.
void spool_signal_crashes(const std::filesystem::path& spool_dir);
// Lets the fatal-signal handler write its report into the spool too.
void prepare_signal_crash_spool(const std::filesystem::path& spool_dir);

}  // namespace launcher
