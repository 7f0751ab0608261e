#include "updater/group_commit.h"

#include <algorithm>
#include <utility>

#include "updater/staging.h"  // COMPLETE_MARKER_NAME

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Through a temporary name, so a killed launcher leaves the marker whole or not at all. Not synced
// itself: the batch's second file system sync covers it, and until then the part file is kept, so a
// marker a power cut empties only costs an extraction (the reader refuses a marker cut short).
Result<void, std::error_code> write_marker(const FinishedJob& job) {
  const fs::path marker = job.job_dir / COMPLETE_MARKER_NAME;
  fs::path temporary = marker;
  temporary += ".tmp";
  {
    auto file = platform::File::open(temporary, platform::File::CREATE_TRUNCATE | platform::File::NO_FOLLOW);
    if (!file) return unexpected(file.error());
    if (auto r = file->write_all(marker_text(job.files)); !r) return r;
    if (auto r = file->start_writeback(); !r) return r;
    if (auto r = file->close(); !r) return r;
  }
  std::error_code ec;
  fs::rename(temporary, marker, ec);
  if (ec) return unexpected(ec);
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
}

GroupCommit::~GroupCommit() { finish(); }

Result<void, std::error_code> GroupCommit::sync_all() {
  if (sync_) return sync_();
  if (!game_folder_.is_open()) return unexpected(open_error_);
  return platform::sync_file_system(game_folder_);
}

std::vector<GroupCommit::Waiting> GroupCommit::take_batch() {
  std::vector<Waiting> batch = std::move(batch_);
  batch_.clear();
  batch_bytes_ = 0;
  return batch;
}

void GroupCommit::add(DownloadJob& job, FinishedJob finished) {
  std::vector<Waiting> full;
  {
    std::lock_guard lock(mutex_);
    batch_.push_back(Waiting{&job, std::move(finished)});
    batch_bytes_ += static_cast<uint64_t>(std::max<int64_t>(job.total_bytes, 0));
    if (batch_.size() < bounds_.jobs && batch_bytes_ < bounds_.package_bytes) return;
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
  seal(std::move(rest));
}

void GroupCommit::seal(std::vector<Waiting> batch) {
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
    }
  } done{*this};

  if (auto synced = sync_all(); !synced) {
    // Nothing of the batch is known to be on the disk: no marker, the part files stay, and the
    // jobs fail rather than be installed over data a power cut could take.
    for (auto& waiting : batch) sealed_(*waiting.job, unexpected(file_error(synced.error())));
    return;
  }
  std::vector<bool> marked(batch.size(), false);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto written = write_marker(batch[i].finished);
    if (!written) {
      sealed_(*batch[i].job, unexpected(file_error(written.error())));
      continue;
    }
    marked[i] = true;
  }
  // The markers on the disk before the part files go. Should this fail, the part files stay and the
  // jobs are installed all the same: their data is durable, only a marker might not be.
  const bool markers_durable = static_cast<bool>(sync_all());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!marked[i]) continue;
    if (markers_durable) remove_file_retrying(batch[i].job->part_path);
    sealed_(*batch[i].job, std::move(batch[i].finished));
  }
}

}  // namespace launcher
