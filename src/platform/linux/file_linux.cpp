#include <unistd.h>

#include "platform/os_file.h"

namespace launcher::platform {

// Linux has no lighter ordering sync: both kinds put the data on the disk. A file needs only its
// data and size (fdatasync); a folder's names are its data, which fsync writes.
int sync_descriptor(int fd, SyncKind /*kind*/, bool is_folder) { return is_folder ? ::fsync(fd) : ::fdatasync(fd); }

double modified_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace launcher::platform
