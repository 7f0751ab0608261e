/*
 * Reads modification times and file facts through stat(), so a link reports its target's type,
 * size and time. A failure becomes an empty optional in one function and an errno code in the
 * other.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_times.h"

namespace launcher::platform {

std::optional<double> modification_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
}

Result<FileFacts, std::error_code> file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(std::error_code(errno, std::generic_category()));
  FileFacts facts;
  facts.type = detail::file_type_of_mode(static_cast<unsigned>(st.st_mode));
  facts.size = static_cast<uint64_t>(st.st_size);
  // Nanoseconds are divided by 1e9 to form the fraction: 10 s and 250000000 ns give 10.25.
  facts.modified = static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
  return facts;
}

}  // namespace launcher::platform
