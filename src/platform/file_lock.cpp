/*
 * Takes an exclusive flock without waiting and hands the open descriptor to the caller, who holds
 * the lock by keeping it open.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace launcher::platform {

Result<int, LockFailure> acquire_exclusive_lock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(LockFailure{false, errno});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close(), which may overwrite errno and hide whether the lock was merely held.
    const int error = errno;
    ::close(fd);
    return unexpected(LockFailure{error == EWOULDBLOCK, error});
  }
  return fd;
}

void close_descriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace launcher::platform
