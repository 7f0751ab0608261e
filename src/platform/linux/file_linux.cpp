#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_file.h"

namespace launcher::platform {

// Linux has no lighter ordering sync: both kinds put the data on the disk. A file needs only its
// data and size (fdatasync); a folder's names are its data, which fsync writes.
int sync_descriptor(int fd, SyncKind /*kind*/, bool is_folder) { return is_folder ? ::fsync(fd) : ::fdatasync(fd); }

// Non-blocking: queues the dirty pages for writing and returns.
int start_descriptor_writeback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int start_descriptor_range_writeback(int fd, uint64_t offset, uint64_t length) {
  return ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// The write-back of the range is waited for (and started where a page is still dirty), then its
// pages leave the page cache: a page still dirty or under write-back would stay, and the memory
// would not come back. posix_fadvise() returns its error instead of setting errno.
int release_descriptor_range(int fd, uint64_t offset, uint64_t length) {
  const auto from = static_cast<off64_t>(offset);
  const auto bytes = static_cast<off64_t>(length);
  constexpr unsigned WAIT_WRITTEN = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd, from, bytes, WAIT_WRITTEN) != 0) return -1;
  const int advised = ::posix_fadvise(fd, from, bytes, POSIX_FADV_DONTNEED);
  if (advised == 0) return 0;
  errno = advised;
  return -1;
}

// syncfs() writes back every dirty file of the file system and commits its journal, which holds
// every rename and removal before it; since Linux 5.8 it reports write-back failures too.
int sync_descriptor_file_system(int fd) { return ::syncfs(fd); }

const bool FILE_SYSTEM_SYNC_KEEPS_NAMES = true;

double modified_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace launcher::platform
