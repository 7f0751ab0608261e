#include "platform/file_times.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace launcher::platform {

Result<void, std::error_code> set_modification_time(const std::filesystem::path& path, int64_t unix_seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unix_seconds);
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace launcher::platform
