#pragma once
// Making finished jobs durable together. A job's files are written without a sync of their own
// (a large file's write-back started as it is written, the others' by the group's own thread once
// the job is added); the job then waits in a batch, whose files are synced one by one on many
// threads before its markers are written and its part files removed. A marker therefore never
// names data that a power cut could still take away.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "net/job_error.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "updater/download_job.h"
#include "updater/extract.h"

namespace launcher {

// A batch is sealed once it holds this many jobs or part-file bytes, even while work is waiting:
// its part files stay on the disk until then.
// While downloads keep the queue short, idle seals are spaced at least this far apart, so a seal
// syncs many files at once rather than a few each time a job finishes.
inline constexpr std::chrono::milliseconds IDLE_SEAL_SPACING{250};

// While the unpacking threads stay busy (so no idle seal comes), a batch that has reached busy_jobs
// jobs or busy_package_bytes part-file bytes is sealed by the group's own thread, at most once per
// IDLE_SEAL_SPACING: its files go to the disk while the run goes on instead of all in its last seal,
// and their pages are reused by the files still being unpacked.
struct GroupBounds {
  std::size_t jobs = 1024;
  uint64_t package_bytes = 1ULL << 30;
  std::size_t busy_jobs = 128;
  uint64_t busy_package_bytes = 32ULL << 20;
};

class GroupCommit {
 public:
  // Called once per sealed job, on the sealing thread: the finished job, or why it is not durable.
  using Sealed = std::function<void(DownloadJob&, Result<FinishedJob, JobError>)>;
  // The sync of everything the batch wrote; a sync of each of its files unless a test puts another
  // in.
  using SyncAll = std::function<Result<void, std::error_code>()>;

  // The game folder is opened now and kept open: where the file syncs only order the writes (macOS),
  // the seal's flush of the drive's cache goes through it and sees every write-back failure since.
  GroupCommit(const std::filesystem::path& game_dir, std::stop_token stop, Sealed sealed, GroupBounds bounds = {},
              SyncAll sync = {});
  ~GroupCommit();  // finish()
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // A job whose files are all written. Passing a bound seals the batch at once, on the caller's
  // thread; passing a busy bound wakes the group's thread to seal it.
  void add(DownloadJob& job, FinishedJob finished);
  // Nothing waits to be worked on: seals the batch unless another seal is under way or one ended
  // less than IDLE_SEAL_SPACING ago (the jobs that finish meanwhile go into the next one).
  void seal_when_idle();
  // The run's end: seals what is left, after waiting for any seal under way. After a stop, jobs not
  // yet sealed are left as they are: files without a marker, the part file kept, nothing reported.
  void finish();

 private:
  struct Waiting {
    DownloadJob* job;
    FinishedJob finished;
  };
  std::vector<Waiting> take_batch();  // under the lock
  // With `recycle`, the synced files' pages leave the page cache for the writes still to come.
  void seal(std::vector<Waiting> batch, bool recycle = true);
  // The group's own thread: seals a batch past a busy bound (see GroupBounds) until finish().
  void seal_while_busy();
  bool past_busy_bound() const;  // under the lock
  // Starts the write-back of the files of the jobs added since the last call, lock released
  // meanwhile.
  void hand_to_disk(std::unique_lock<std::mutex>& lock);
  // The batch's data on the disk, file by file.
  Result<void, std::error_code> make_durable(const std::vector<Waiting>& batch, bool recycle);

  std::stop_token stop_;
  Sealed sealed_;
  GroupBounds bounds_;
  SyncAll sync_;
  platform::File game_folder_;
  std::error_code open_error_;

  std::mutex mutex_;
  std::condition_variable seal_done_;
  std::condition_variable busy_wake_;  // the group's thread: a bound reached, a seal ended, the end
  bool closing_ = false;               // finish() has begun: the group's thread seals no more
  std::vector<Waiting> batch_;
  uint64_t batch_bytes_ = 0;
  std::size_t handed_ = 0;   // batch_[0, handed_) has its write-back started
  std::size_t sealing_ = 0;  // seals under way
  std::chrono::steady_clock::time_point last_seal_end_{};
  bool finished_ = false;
  // Declared last: the thread uses the members above, and the callback wakes it on a stop.
  platform::ThreadHandle busy_sealer_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace launcher
