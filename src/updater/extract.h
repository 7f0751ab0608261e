#pragma once
// Unpacking a downloaded package into its job folder, checking the listed file against the list,
// and moving the unpacked files into the game folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/progress_counters.h"
#include "common/result.h"
#include "net/job_error.h"
#include "updater/download_job.h"

namespace launcher {

struct FollowedEntry;

// A job whose files wait in its job folder, extracted and verified, for the commit.
// It refers to its plan entry for the job's name and folder rather than holding copies: the finished
// list of a long plan is held until the commit, beside the plan, and copies of both texts of every job
// would be most of its size. The plan entry outlives it (the plan is not changed after the pools).
struct FinishedJob {
  const DownloadJob* job = nullptr;  // the plan entry
  std::vector<std::string> files;    // relative paths inside the job folder, extraction order
  // An installed file that already holds the listed content (its data on the disk): the commit
  // only gives it the listed time, and nothing of it is staged. Rare: kept on the heap.
  struct Retimed {
    std::string file;  // relative path in the game folder
    int64_t modified = 0;
    bool operator==(const Retimed&) const = default;
  };
  HeapOptional<Retimed> retimed;

  const std::string& name() const { return job->name; }
  const PathText& job_dir() const { return job->job_dir; }
  // Its one file waits in the shard folder (staging.h), not in a job folder.
  bool in_shard() const { return job->staged_in_shard; }
};

// Where a finished job's file waits for its batch's seal: in the shard, or as its job folder keeps it.
// Nothing when it is not there as a regular file.
std::optional<std::filesystem::path> unsealed_file_of(const FinishedJob& job, std::string_view relative);
// The marker of a job staged in its shard: its file renamed to the sealed name, once its data is on
// the disk. Not synced: a power cut that takes the rename costs the job again, as a lost marker does.
Result<void, std::error_code> seal_shard_file(const FinishedJob& job);

struct ExtractFailure {
  JobError error;
  // The job folder could not be made or the package could not be opened as an archive: worth one
  // fresh download. Failures of single entries are not (the package itself was readable).
  bool unreadable = false;
  // The package's own content is wrong (an entry that fails its check, a bad name, a file that does
  // not match the list), as opposed to a local file-system failure. Such a part file must not be
  // reused by the next run: it would only fail the same way again.
  bool bad_package = false;
  // A write failed on a full disk: what was written is taken away again, and the package is not
  // fetched again in this run (the space would only run out once more).
  bool disk_full = false;
};

// What companion entries (every file of a package but the listed one) may add up to, in recorded
// and in written bytes: the listed file's size plus this allowance.
inline constexpr uint64_t COMPANION_ALLOWANCE = 16ULL * 1024 * 1024;

// Where an extraction's files are made durable.
enum class Sealing : uint8_t {
  // Here: each file is synced, then the marker is written durably and the part file removed.
  Own,
  // Later, with other jobs (GroupCommit): the files' write-back only starts here, and neither the
  // marker is written nor the part file removed.
  Grouped,
};

// One pass over the job's part file into a fresh job folder, or, for a package holding one file, into
// the shard (staging.h); with Sealing::Own writes the ".complete" marker (or seals the file in the
// shard) and removes the part file on success. On failure what was written stays,
// without a marker. No entry is written past its recorded size; the listed file is written under
// its listed name. `executable_name` is the launcher's own file name, which no entry may take. The
// listed file is hashed as it is written and refused when the list gives another SHA-256. With
// `require_listed_entries` (a build that verifies its lists) a package may hold nothing but the
// listed file, and that file must have a listed SHA-256: anything else would be unverified.
// `followed`, the listed file as inflated while the package downloaded, is taken as that entry's
// extraction when the central directory agrees with it, and discarded otherwise (follow_unpack.h).
// `held`, when not empty, is the package itself, downloaded into memory: read from there, with no
// part file to remove.
Result<FinishedJob, ExtractFailure> extract_package(DownloadJob& job, ProgressCounters& counters, std::stop_token stop,
                                                    std::string_view executable_name,
                                                    bool require_listed_entries = false, Sealing sealing = Sealing::Own,
                                                    FollowedEntry* followed = nullptr, std::string_view held = {});

// The file that stopped a commit and the last failure met on it.
struct CommitError {
  std::string file;  // relative path, as in FinishedJob::files
  std::error_code cause;
  // The text shown and reported: the failure without its OS error number.
  std::string message() const { return io_message(cause); }
  bool operator==(const CommitError&) const = default;
};

// A job folder whose files have all moved into the game folder: only its marker and, for files
// that were kept nested, their emptied folders are left in it. Without a folder (empty) for a job
// staged in its shard, which leaves nothing behind.
struct EmptiedJobFolder {
  PathText job_dir;
  std::vector<std::string> nested;  // relative paths of the files that were found below the job folder
};

// Moves each file of the job onto its place in the game folder, each by one rename (a retimed file
// gets its time instead). Stops at the first file that cannot be placed within 20 tries; the job
// folder then stays as it is.
Result<EmptiedJobFolder, CommitError> place_job_files(const FinishedJob& job, const std::filesystem::path& game_dir);

// Removes what place_job_files left of a job folder: the marker and the nested folders by name,
// deepest first, then the folder (whatever else is left there goes with a full removal).
void remove_emptied_job_folder(const EmptiedJobFolder& folder);

// place_job_files, then remove_emptied_job_folder once every file is placed.
Result<void, CommitError> commit_job(const FinishedJob& job, const std::filesystem::path& game_dir);

// The marker's content for these files: each path followed by CR LF.
std::string marker_text(const std::vector<std::string>& files);

}  // namespace launcher
