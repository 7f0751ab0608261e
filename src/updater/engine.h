#pragma once
// The game file update engine's one entry point: clean-up, plan, downloads, extraction and
// commit, ending in one outcome for the session.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/progress_counters.h"
#include "common/result.h"
#include "net/http_client.h"
#include "net/job_error.h"
#include "updater/download_job.h"
#include "updater/reporter.h"

namespace launcher {

// Why the game starts with the files on disk when the update server cannot be reached: the
// engine's text for a list that could not be fetched, which the session also uses for the check.
inline constexpr std::string_view SERVER_UNREACHABLE_TEXT = "Güncelleme sunucusuna ulaşılamadı ({})";

struct EngineOutcome {
  enum class Kind : uint8_t {
    Completed = 0,       // every listed file is up to date
    PartialFailure = 1,  // some files were not downloaded or not installed; reported
    Cancelled = 2,       // the user stopped; the next start continues from here
    Failed = 3,          // the run could not proceed; `message` is the text to show
  };
  Kind kind = Kind::Completed;
  std::string message;  // Failed only

  static EngineOutcome completed() { return {Kind::Completed, {}}; }
  static EngineOutcome partial_failure() { return {Kind::PartialFailure, {}}; }
  static EngineOutcome cancelled() { return {Kind::Cancelled, {}}; }
  static EngineOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const EngineOutcome&) const = default;
};

// What one run works with. The client, reporter and counters are lent for the run only.
struct EngineInputs {
  Result<std::vector<DownloadJob>, JobError> file_list;
  HttpClient& client;
  std::filesystem::path game_dir;  // the staging folder is its "_update"
  std::string base_url;            // names the host in the lost-connection report only
  Reporter& reporter;
  ProgressCounters& counters;
  std::stop_token stop;           // the session's: the user closed the window
  std::string decimal_separator;  // the user's, for the size in the download status
  std::string executable_name;    // the launcher's own file name in the game folder: never replaced
  // A build with an update key: every package may hold only its listed file, which must carry a
  // listed SHA-256, since anything else would be unverified code.
  bool require_listed_entries = false;
};

// The bytes the plan still needs on disk: what is left to download of each package not yet
// extracted, plus the listed size of its file. Saturating.
int64_t bytes_needed(const std::vector<DownloadJob>& plan);

// Runs the whole update of the game folder on the calling thread and returns when every worker
// has ended.
EngineOutcome run_update_engine(EngineInputs inputs);

// The host of an address: after the first "://" (or from the start) up to "/", "?" or ":".
std::string host_of(std::string_view url);

}  // namespace launcher
