#pragma once
// The single-instance lock while the session runs: lent by the entry, taken back out only for the
// game launch, closed otherwise.

#include <optional>

#include "common/guarded.h"

namespace launcher {

class LockHolder {
 public:
  explicit LockHolder(int fd);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The descriptor, once; nothing after that or when there was none.
  std::optional<int> take();
  // Closes the descriptor if it is still held.
  void release();

 private:
  Guarded<std::optional<int>> fd_;
};

}  // namespace launcher
