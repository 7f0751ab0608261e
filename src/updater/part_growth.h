#pragma once
// How far a part file has been written, told by the download to a reader that follows the file
// while it grows. The reader never reads past the length told here.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace launcher {

class PartGrowth {
 public:
  struct View {
    int64_t length = 0;       // bytes from the start of the part file that are written
    uint64_t generation = 0;  // changes whenever the part file starts over
    bool ended = false;       // the download wrote its last byte (or gave up)
  };

  explicit PartGrowth(int64_t length = 0) { view_.length = length; }

  // The download is about to write from `length` on. Anything shorter than what was told before
  // (or a fresh start at 0) means the part file is rewritten: readers start over.
  void writing_from(int64_t length);
  // Bytes up to `length` are in the file.
  void grew(int64_t length);
  // Nothing more will be written.
  void ended();

  View now();
  // Waits until the length passes `length`, the generation is not `generation`, the writing
  // ended, or the stop. False on the stop.
  bool wait_beyond(int64_t length, uint64_t generation, const std::stop_token& stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  View view_;
  // The length a waiting reader needs to pass: the download wakes it only then, not for every
  // piece it writes.
  int64_t awaited_ = INT64_MAX;
};

}  // namespace launcher
