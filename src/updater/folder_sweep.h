#pragma once
// Removing a commit's emptied job folders beside it. Each removal frees the folder's block and its
// marker's, and on a disk mounted with discards every freed block waits for the device: one after
// the other, tens of thousands of them would take longer than the downloads. A few threads take
// them side by side, across the staging shards, while the commit goes on placing files.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/thread.h"
#include "updater/extract.h"

namespace launcher {

// Below this many finished jobs the commit's own thread removes the folders as it goes.
inline constexpr std::size_t SWEEP_LEAST_JOBS = 64;
inline constexpr std::size_t SWEEP_THREADS = 16;

class FolderSweep {
 public:
  // `threads` removing threads, started with the first folder to remove; with none (or none that
  // could start) add() removes at once.
  explicit FolderSweep(std::size_t threads);
  ~FolderSweep();  // finish()
  FolderSweep(const FolderSweep&) = delete;
  FolderSweep& operator=(const FolderSweep&) = delete;

  // Queued for removal; waits while the queue is full, so it never holds more than a few thousand.
  // Nothing to do for a job staged in its shard (no folder). Called from one thread, as finish().
  void add(EmptiedJobFolder folder);
  // Returns once every folder added has been removed (or its removal tried).
  void finish();

 private:
  void run();
  void start_threads();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable room_;
  std::deque<EmptiedJobFolder> queue_;
  std::size_t living_ = 0;
  bool closed_ = false;
  std::size_t wanted_threads_;
  std::vector<platform::ThreadHandle> threads_;
};

}  // namespace launcher
