/*
 * Reads a path's modification time, joining seconds and nanoseconds into one double: 5 s and
 * 500000000 ns give 5.5.
 */
#include <sys/stat.h>

#include "platform/file_times.h"

namespace launcher::platform {

std::optional<double> modification_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace launcher::platform
