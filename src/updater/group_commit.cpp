#include "updater/group_commit.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "updater/on_threads.h"
#include "updater/staging.h"  // COMPLETE_MARKER_NAME

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Through a temporary name, so a killed launcher leaves the marker whole or not at all. Not synced
// itself: a marker a power cut empties only costs that job again (the reader refuses a marker cut
// short). Nor is its write-back started: the commit removes it soon, and a file removed before it was
// written back costs no blocks to free (and, with discard, no wait for the disk to forget them).
Result<void, std::error_code> write_marker(const FinishedJob& job) {
  if (job.in_shard()) return seal_shard_file(job);  // its rename is its marker
  const fs::path marker = job.job_dir() / COMPLETE_MARKER_NAME;
  fs::path temporary = marker;
  temporary += ".tmp";
  {
    auto file = platform::File::open(temporary, platform::File::CREATE_TRUNCATE | platform::File::NO_FOLLOW);
    if (!file) return unexpected(file.error());
    if (auto r = file->write_all(marker_text(job.files)); !r) return r;
    if (auto r = file->close(); !r) return r;
  }
  std::error_code ec;
  fs::rename(temporary, marker, ec);
  if (ec) return unexpected(ec);
  return {};
}

// Every batch is synced file by file, on many threads: a sync of the whole file system would also
// write back every package still downloading (and whatever else is waiting on that file system),
// whose part files are otherwise removed before they ever reach the disk, and removing a file whose
// blocks were written costs more again. A file sync mostly waits for the disk: the threads let the
// drive take many at once, and their cache flushes merge.
constexpr std::size_t MAX_FILE_SYNC_THREADS = 32;

// The markers and part-file removals of a batch, after its syncs: mostly the page frees of the part
// files, which the run's last seal would otherwise do one by one on the thread the commit waits for.
constexpr std::size_t MAX_MARKER_THREADS = 8;
constexpr std::size_t JOBS_PER_MARKER_THREAD = 16;  // below this, one thread is as quick

constexpr std::size_t SEALER_STACK_SIZE = 256 * 1024;

std::error_code io_error(int code) { return std::error_code(code, std::generic_category()); }

// A synced file's pages are clean: dropped from the page cache, the memory goes back to the system
// and the files still being unpacked write into it instead of into fresh page-cache memory, which
// costs more than the disk on some machines (the first touch of memory the host has not backed).
// Nothing depends on it: the content stays as it is, and a later read comes from the disk.
void recycle_cached(platform::File& file) {
  if (platform::syncs_skipped()) return;  // nothing was written out
  if (auto size = file.size(); size && *size > 0) (void)file.release_cached(0, *size);
}

// Each file's data, so a marker written after this names only files that a power cut leaves whole.
// The job folders are not synced: should a power cut lose a name in one, the marker names a file that
// is not there, the job is not reused and its package is fetched again; nothing wrong is installed.
// With `recycle`, each file's pages leave the page cache once it is synced.
Result<void, std::error_code> sync_files_of(const std::vector<const FinishedJob*>& jobs, bool recycle) {
  std::vector<fs::path> files;
  for (const FinishedJob* job : jobs) {
    for (const auto& relative : job->files) {
      auto found = unsealed_file_of(*job, relative);
      if (!found) return unexpected(io_error(ENOENT));
      files.push_back(std::move(*found));
    }
  }
  std::atomic<int> failure{0};
  const bool all_ran = on_threads(files.size(), MAX_FILE_SYNC_THREADS, 1, "batch-sync", [&](std::size_t i) {
    auto file = platform::File::open(files[i], platform::File::READ_ONLY | platform::File::NO_FOLLOW);
    auto synced =
        file ? file->sync(platform::SyncKind::Ordered) : Result<void, std::error_code>(unexpected(file.error()));
    if (!synced) {
      failure = synced.error().value();
    } else if (recycle) {
      recycle_cached(*file);
    }
  });
  if (!all_ran) failure = EIO;
  if (failure != 0) return unexpected(io_error(failure));
  return {};
}

}  // namespace

GroupCommit::GroupCommit(const fs::path& game_dir, std::stop_token stop, Sealed sealed, GroupBounds bounds,
                         SyncAll sync)
    : stop_(std::move(stop)), sealed_(std::move(sealed)), bounds_(bounds), sync_(std::move(sync)) {
  if (!sync_) {
    auto opened = platform::File::open(game_dir, platform::File::FOLDER);
    if (opened) {
      game_folder_ = std::move(*opened);
    } else {
      open_error_ = opened.error();  // every batch then fails with it: nothing is vouched for unsynced
    }
  }
  if (bounds_.busy_jobs == SIZE_MAX && bounds_.busy_package_bytes == UINT64_MAX) return;
  busy_sealer_ = platform::spawn("batch-seal", SEALER_STACK_SIZE, [this] { seal_while_busy(); });
  // Under the lock, so the thread cannot miss the wake between its check and its wait.
  on_stop_.emplace(stop_, std::function<void()>([this] {
                     std::lock_guard lock(mutex_);
                     busy_wake_.notify_all();
                   }));
}

GroupCommit::~GroupCommit() { finish(); }

bool GroupCommit::past_busy_bound() const {
  return batch_.size() >= bounds_.busy_jobs || batch_bytes_ >= bounds_.busy_package_bytes;
}

void GroupCommit::hand_to_disk(std::unique_lock<std::mutex>& lock) {
  // Copies: a seal may take the batch away while the lock is released.
  std::vector<FinishedJob> jobs;
  for (; handed_ < batch_.size(); ++handed_) jobs.push_back(batch_[handed_].finished);
  lock.unlock();
  for (const FinishedJob& job : jobs) {
    for (const auto& relative : job.files) {
      if (stop_.stop_requested()) break;
      // Nothing depends on it: a file already sealed and moved on is simply not found.
      auto found = unsealed_file_of(job, relative);
      if (!found) continue;
      auto file = platform::File::open(*found, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
      if (!file) continue;
      // The ranged call: where there is none (macOS) this does nothing, rather than an ordering
      // sync of each file on this one thread ahead of the seal's own.
      if (auto size = file->size(); size && *size > 0) (void)file->start_writeback(0, *size);
    }
  }
  lock.lock();
}

void GroupCommit::seal_while_busy() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closing_ || stop_.stop_requested()) return;
    if (handed_ < batch_.size()) {
      hand_to_disk(lock);
      continue;
    }
    if (sealing_ > 0 || !past_busy_bound()) {
      busy_wake_.wait(lock);
      continue;
    }
    // Spaced like idle seals: back to back, the syncs would hold up the writes of the running jobs.
    const auto due = last_seal_end_ + IDLE_SEAL_SPACING;
    if (std::chrono::steady_clock::now() < due) {
      busy_wake_.wait_until(lock, due);
      continue;
    }
    std::vector<Waiting> batch = take_batch();
    ++sealing_;
    lock.unlock();
    seal(std::move(batch));
    lock.lock();
  }
}

Result<void, std::error_code> GroupCommit::make_durable(const std::vector<Waiting>& batch, bool recycle) {
  if (sync_) return sync_();
  if (!game_folder_.is_open()) return unexpected(open_error_);
  std::vector<const FinishedJob*> jobs;
  jobs.reserve(batch.size());
  for (const auto& waiting : batch) jobs.push_back(&waiting.finished);
  if (auto synced = sync_files_of(jobs, recycle); !synced) return synced;
  // Where the file syncs only order the writes (macOS), the drive's cache is flushed once for all.
  if (!platform::file_system_sync_keeps_names()) return platform::sync_file_system(game_folder_);
  return {};
}

std::vector<GroupCommit::Waiting> GroupCommit::take_batch() {
  std::vector<Waiting> batch = std::move(batch_);
  batch_.clear();
  batch_bytes_ = 0;
  handed_ = 0;
  return batch;
}

void GroupCommit::add(DownloadJob& job, FinishedJob finished) {
  std::vector<Waiting> full;
  {
    std::lock_guard lock(mutex_);
    batch_.push_back(Waiting{&job, std::move(finished)});
    batch_bytes_ += static_cast<uint64_t>(std::max<int64_t>(job.total_bytes, 0));
    if (batch_.size() < bounds_.jobs && batch_bytes_ < bounds_.package_bytes) {
      // The group's thread starts the job's write-back now, and seals once a busy bound is reached.
      busy_wake_.notify_one();
      return;
    }
    if (stop_.stop_requested()) return;
    full = take_batch();
    ++sealing_;
  }
  seal(std::move(full));
}

void GroupCommit::seal_when_idle() {
  std::vector<Waiting> batch;
  {
    std::lock_guard lock(mutex_);
    if (sealing_ > 0 || batch_.empty() || stop_.stop_requested()) return;
    if (std::chrono::steady_clock::now() - last_seal_end_ < IDLE_SEAL_SPACING) return;
    batch = take_batch();
    ++sealing_;
  }
  seal(std::move(batch));
}

void GroupCommit::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    busy_wake_.notify_all();
  }
  if (busy_sealer_.started()) (void)busy_sealer_.join();
  busy_sealer_ = {};
  std::vector<Waiting> rest;
  {
    std::unique_lock lock(mutex_);
    seal_done_.wait(lock, [&] { return sealing_ == 0; });
    if (finished_) return;
    finished_ = true;
    if (stop_.stop_requested() || batch_.empty()) return;
    rest = take_batch();
    ++sealing_;
  }
  // The run's last seal: no later write would reuse the pages, and dropping them only lengthens it.
  seal(std::move(rest), false);
}

void GroupCommit::seal(std::vector<Waiting> batch, bool recycle) {
  // Counted out however the seal ends, so finish() never waits for one that is gone.
  struct Done {
    GroupCommit& group;
    ~Done() {
      {
        std::lock_guard lock(group.mutex_);
        --group.sealing_;
        group.last_seal_end_ = std::chrono::steady_clock::now();
      }
      group.seal_done_.notify_all();
      group.busy_wake_.notify_all();
    }
  } done{*this};

  if (auto synced = make_durable(batch, recycle); !synced) {
    // Nothing of the batch is known to be on the disk: no marker, the part files stay, and the
    // jobs fail rather than be installed over data a power cut could take.
    for (auto& waiting : batch) sealed_(*waiting.job, unexpected(file_error(synced.error())));
    return;
  }
  // Each job's part file goes only after its marker is written. The markers are not synced before
  // that: a power cut that takes one costs that job's download again, never a marker over data that
  // is not on the disk. A sync each would double the batch's syncs.
  std::vector<std::error_code> marker_errors(batch.size());
  // A job a helper left unfinished keeps the error it starts with.
  (void)on_threads(batch.size(), MAX_MARKER_THREADS, JOBS_PER_MARKER_THREAD, "batch-mark", [&](std::size_t i) {
    marker_errors[i] = io_error(EIO);  // until the marker is written
    auto written = write_marker(batch[i].finished);
    if (!written) {
      marker_errors[i] = written.error();
      return;
    }
    marker_errors[i].clear();
    if (!batch[i].job->package_held) remove_file_retrying(batch[i].job->part_path);
  });
  // Reported in the batch's order, on this thread.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (marker_errors[i]) {
      sealed_(*batch[i].job, unexpected(file_error(marker_errors[i])));
    } else {
      sealed_(*batch[i].job, std::move(batch[i].finished));
    }
  }
}

}  // namespace launcher
