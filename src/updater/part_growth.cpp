/*
 * Keeps a mutex-guarded record of a file's progress that the writing side updates and a reader
 * copies or sleeps on.
 */
#include "updater/part_growth.h"

namespace launcher {

void PartGrowth::writing_from(int64_t length) {
  {
    std::lock_guard lock(mutex_);
    // Resuming at 100 after 100 keeps the generation; 40 after 100 changes it.
    if (length == 0 || length < view_.length) ++view_.generation;
    view_.length = length;
    view_.ended = false;
  }
  changed_.notify_all();
}

void PartGrowth::grew(int64_t length) {
  {
    std::lock_guard lock(mutex_);
    if (length <= view_.length) return;
    view_.length = length;
    // With 500 awaited, growth to 500 wakes nobody and 501 does.
    if (length <= awaited_) return;
  }
  changed_.notify_all();
}

void PartGrowth::ended() {
  {
    std::lock_guard lock(mutex_);
    view_.ended = true;
  }
  changed_.notify_all();
}

PartGrowth::View PartGrowth::now() {
  std::lock_guard lock(mutex_);
  return view_;
}

bool PartGrowth::wait_beyond(int64_t length, uint64_t generation, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // There is one slot, so only one reader may wait at a time.
  awaited_ = length;
  const bool woken =
      changed_.wait(lock, stop, [&] { return view_.length > length || view_.generation != generation || view_.ended; });
  awaited_ = INT64_MAX;
  return woken;
}

}  // namespace launcher
