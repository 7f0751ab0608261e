#include <fcntl.h>
#include <unistd.h>

#include "platform/os_file.h"

namespace launcher::platform {

// fsync() on macOS leaves the data in the drive's cache. F_FULLFSYNC flushes that cache (costly: it
// flushes everything written before it); F_BARRIERFSYNC only keeps the order of the writes around
// it. Not every file system supports them; fsync stands in there.
int sync_descriptor(int fd, SyncKind kind, bool /*is_folder*/) {
#ifdef F_BARRIERFSYNC
  const int command = kind == SyncKind::Durable ? F_FULLFSYNC : F_BARRIERFSYNC;
#else
  const int command = F_FULLFSYNC;
  (void)kind;
#endif
  if (::fcntl(fd, command) == 0) return 0;
  return ::fsync(fd);
}

double modified_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
}

}  // namespace launcher::platform
