#pragma once
// The launcher's own update: asking the update server for a newer launcher, letting the user
// decide, installing it by swapping the executable, and restarting into it.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/version.h"
#include "net/http_client.h"

namespace launcher {

// The kind of a history line the launcher update writes; the session picks its icon and colour.
enum class SelfUpdateNote : uint8_t { Update, Download, Warning };

// How the launcher update tells the session what it is doing. The session implements it (history,
// the progress bar, the error log and the session outcome); tests record the calls.
class SelfUpdateReporter {
 public:
  virtual ~SelfUpdateReporter() = default;

  virtual void push_history(std::string_view text, SelfUpdateNote kind) = 0;
  // The download's share received so far, 0 to 1.
  virtual void set_progress(float fraction) = 0;
  // One line of the session's error log, such as "[SELF_UPDATE_DOWNLOAD] ...".
  virtual void append_error_log(std::string_view line) = 0;
  // The user declined the update: the session ends without starting the game.
  virtual void end_declined() = 0;
  // The new launcher is in place: the session ends with a restart; the old one is at `backup_path`.
  virtual void end_with_restart(const std::filesystem::path& backup_path) = 0;
};

// "3.1.4.0": the version padded to four numbers, for display and telemetry.
std::string launcher_version_text();

struct LauncherUpdateInfo {
  std::string version_text;             // as the server wrote it
  std::vector<uint32_t> version_parts;  // for the comparison
  std::string url;                      // the update package (a ZIP archive)
  uint64_t size = 0;                    // expected size of the launcher entry; 0 = not checked
  std::optional<uint32_t> crc32;        // expected CRC-32 of the launcher entry
  bool mandatory = false;
  std::optional<std::string> signature;  // "ed25519-v1:" and the signature of the update statement
  bool operator==(const LauncherUpdateInfo&) const = default;
};

// What the launcher check found out.
struct SelfUpdateCheck {
  struct UpToDate {
    bool operator==(const UpToDate&) const = default;
  };
  struct Available {
    LauncherUpdateInfo info;
    bool operator==(const Available&) const = default;
  };
  // A Connection failure: transport, status 500 or above, or the body could not be read.
  struct Unreachable {
    std::string summary;
    bool timed_out = false;
    bool operator==(const Unreachable&) const = default;
  };
  // Another status, a cancelled request, or an answer without the required tags.
  struct Invalid {
    std::string summary;
    bool operator==(const Invalid&) const = default;
  };

  std::variant<UpToDate, Available, Unreachable, Invalid> value;
  bool operator==(const SelfUpdateCheck&) const = default;
};

// GET "{base}/api/client/v3/updater?_t={ms}" with the API headers and a 10 s limit. With the
// running executable's path, a version that failed to start before (or an older one) counts as
// up to date, so only a newer one is tried.
SelfUpdateCheck check_for_launcher_update(HttpClient& client, std::string_view base_url,
                                          const std::filesystem::path& executable_path = {});

// The history line and the dialog for an available update. A declined update ends the session
// here. True when the update is to be installed.
bool prompt_launcher_update(const LauncherUpdateInfo& info, SelfUpdateReporter& reporter);

// Downloads and checks the new launcher and swaps it with the running executable, keeping the
// old one as a backup. On Ok the executable has been replaced and the session has been ended with
// a restart from the backup path. When the build carries an update signing key, the announcement must
// carry a valid signature.
Result<std::filesystem::path, std::string> install_launcher_update(HttpClient& client, const LauncherUpdateInfo& info,
                                                                   const std::filesystem::path& executable_path,
                                                                   SelfUpdateReporter& reporter);
// The same with the signing key given: 64 hex digits, or empty for no signature check.
Result<std::filesystem::path, std::string> install_launcher_update_with_key(
    HttpClient& client, const LauncherUpdateInfo& info, const std::filesystem::path& executable_path,
    SelfUpdateReporter& reporter, std::string_view public_key_hex);

// How long a restarted launcher has to confirm that it came up.
inline constexpr std::chrono::milliseconds RESTART_CONFIRM_LIMIT{20'000};

// Starts the new executable with this process's own arguments and waits until it confirms that
// it holds the single-instance lock and its session started. When it cannot start, ends without
// confirming, or does not confirm in time (it is then killed), the old executable is put back,
// the failed version is remembered so it is not installed again, the user is told, and the
// restored launcher is started.
void restart_after_self_update(const std::filesystem::path& executable_path, const std::filesystem::path& backup_path);
void restart_after_self_update_within(const std::filesystem::path& executable_path,
                                      const std::filesystem::path& backup_path, std::chrono::milliseconds limit);

// The restarted launcher's side: the entry adopts the confirmation descriptor first thing (before
// any thread starts) and the session runner confirms once its worker runs. Both do nothing in a
// launcher that was not started by a restart.
void adopt_restart_confirmation();
void confirm_restart();

}  // namespace launcher
