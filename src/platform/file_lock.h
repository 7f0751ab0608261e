#pragma once
// The single-instance lock: an exclusive BSD flock on a file that is never written.

#include <filesystem>

#include "common/result.h"

namespace launcher::platform {

struct LockFailure {
  bool held_elsewhere = false;  // another process holds the lock ("would block")
  int os_error = 0;             // the system's error number, 0 when there is none
};

// Opens the file for writing (created with 0666 before the umask, never truncated) and locks it
// exclusively without waiting. On success the open descriptor is the lock.
Result<int, LockFailure> acquire_exclusive_lock(const std::filesystem::path& file);
void close_descriptor(int fd);

}  // namespace launcher::platform
