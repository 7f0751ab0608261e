#include <fcntl.h>
#include <unistd.h>

#include "platform/os_file.h"

namespace launcher::platform {

// fsync() on macOS leaves the data in the drive's cache; F_FULLFSYNC flushes it, but not every
// file system supports it.
int sync_file_data(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd);
}

double modified_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
}

}  // namespace launcher::platform
