#include <unistd.h>

#include "platform/os_file.h"

namespace launcher::platform {

int sync_file_data(int fd) { return ::fdatasync(fd); }

double modified_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace launcher::platform
