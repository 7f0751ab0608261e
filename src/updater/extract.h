#pragma once
// Unpacking a downloaded package into its job folder, checking the listed file against the list,
// and moving the unpacked files into the game folder.

#include <filesystem>
#include <string>
#include <vector>

#include "common/progress_counters.h"
#include "common/result.h"
#include "net/job_error.h"
#include "updater/download.h"
#include "updater/download_job.h"

namespace launcher {

// A job whose files wait in its job folder, extracted and verified, for the commit.
struct FinishedJob {
  std::string name;
  std::vector<std::string> files;  // relative paths inside the job folder, extraction order
  std::filesystem::path job_dir;
};

struct ExtractFailure {
  JobError error;
  // The job folder could not be made or the package could not be opened as an archive: worth one
  // fresh download. Failures of single entries are not (the package itself was readable).
  bool unreadable = false;
  // The package's own content is wrong (an entry that fails its check, a bad name, a file that does
  // not match the list), as opposed to a local file-system failure. Such a part file must not be
  // reused by the next run: it would only fail the same way again.
  bool bad_package = false;
};

// One pass over the job's part file into a fresh job folder; writes the ".complete" marker and
// removes the part file on success. On failure what was written stays, without a marker.
Result<FinishedJob, ExtractFailure> extract_package(DownloadJob& job, ProgressCounters& counters,
                                                    const StopCondition& stop);

// Moves each file of the job onto its place in the game folder, each by one rename, then removes
// the job folder. The error text of the first file that cannot be placed within 20 tries.
Result<void, std::string> commit_job(const FinishedJob& job, const std::filesystem::path& game_dir);

// The marker's content for these files: each path followed by CR LF.
std::string marker_text(const std::vector<std::string>& files);

}  // namespace launcher
