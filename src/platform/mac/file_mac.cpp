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

// No asynchronous write-back call: the file is handed to the drive in order now, and the flush of
// the drive's cache in sync_descriptor_file_system() makes it durable.
int start_descriptor_writeback(int fd) { return sync_descriptor(fd, SyncKind::Ordered, false); }

// An ordered sync per range would cost a barrier each: the whole file goes at its end instead.
int start_descriptor_range_writeback(int /*fd*/, uint64_t /*offset*/, uint64_t /*length*/) { return 0; }

// The write-back is handed over in order at the file's end (see above), so nothing is known to be
// written out yet: the pages stay, as the unified buffer cache manages them.
int release_descriptor_range(int /*fd*/, uint64_t /*offset*/, uint64_t /*length*/) { return 0; }

// No syncfs(): F_FULLFSYNC on any descriptor flushes the drive's cache, which holds what every
// earlier ordered sync handed over. Names are not covered; folders keep their own syncs.
int sync_descriptor_file_system(int fd) { return sync_descriptor(fd, SyncKind::Durable, false); }

const bool FILE_SYSTEM_SYNC_KEEPS_NAMES = false;

double modified_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
}

}  // namespace launcher::platform
