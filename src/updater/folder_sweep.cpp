/*
 * Passes emptied job folders through a bounded queue to threads that remove them, or removes them
 * on the caller's thread when none is living. The mutex guards the queue, the closed flag and the
 * count of living threads, which decides between the two.
 */
#include "updater/folder_sweep.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace launcher {

namespace {

constexpr std::size_t SWEEP_QUEUE_LIMIT = 1024;
constexpr std::size_t SWEEP_STACK_SIZE = 256 * 1024;

}  // namespace

FolderSweep::FolderSweep(std::size_t threads) : wanted_threads_(threads) {}

void FolderSweep::start_threads() {
  // Zeroed at once, so the threads are started a single time even if some fail to start.
  const std::size_t threads = std::exchange(wanted_threads_, 0);
  for (std::size_t t = 0; t < threads; ++t) {
    {
      // Counted before the spawn: a thread that ended at once would otherwise take the unsigned
      // count below zero.
      std::lock_guard lock(mutex_);
      ++living_;
    }
    auto handle = platform::spawn(fmt::format("sweep-{}", t + 1), SWEEP_STACK_SIZE, [this] { run(); });
    if (handle.started()) {
      threads_.push_back(std::move(handle));
    } else {
      std::lock_guard lock(mutex_);
      --living_;
    }
  }
}

FolderSweep::~FolderSweep() { finish(); }

void FolderSweep::add(EmptiedJobFolder folder) {
  if (folder.job_dir.empty()) return;
  if (wanted_threads_ > 0) start_threads();
  {
    std::unique_lock lock(mutex_);
    // With no thread living, a queue still holding 1024 folders would never drain, so the wait
    // ends and the folder is removed below.
    room_.wait(lock, [&] { return queue_.size() < SWEEP_QUEUE_LIMIT || living_ == 0; });
    if (living_ > 0) {
      queue_.push_back(std::move(folder));
      lock.unlock();
      work_ready_.notify_one();
      return;
    }
  }
  remove_emptied_job_folder(folder);
}

void FolderSweep::run() {
  // Counted out however the thread ends, so add() never waits for a thread that died.
  struct Leaving {
    FolderSweep& sweep;
    ~Leaving() {
      {
        std::lock_guard lock(sweep.mutex_);
        --sweep.living_;
      }
      sweep.room_.notify_all();
    }
  } leaving{*this};
  for (;;) {
    std::optional<EmptiedJobFolder> folder;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;  // closed and drained
      folder = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_one();
    // Outside the lock, so removals run side by side.
    remove_emptied_job_folder(*folder);
  }
}

void FolderSweep::finish() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  // Cleared so that the destructor's finish() after an explicit one joins nothing twice.
  threads_.clear();
  // What threads that died left queued is removed here.
  std::deque<EmptiedJobFolder> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
  }
  for (const auto& folder : left) remove_emptied_job_folder(folder);
}

}  // namespace launcher
