#pragma once
// Modification times with the precision the engine compares at.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/result.h"

namespace launcher::platform {

// Modification time as seconds since 1970 with the fraction (negative before 1970), following
// symbolic links; nothing when it cannot be read.
std::optional<double> modification_time(const std::filesystem::path& path);

// What one stat() of a path tells, following symbolic links.
struct FileFacts {
  std::filesystem::file_type type = std::filesystem::file_type::unknown;
  uint64_t size = 0;
  double modified = 0;  // as modification_time()
};
// The operating system's error when the path cannot be read (ENOENT and ENOTDIR: nothing there).
Result<FileFacts, std::error_code> file_facts(const std::filesystem::path& path);
// The same for a path relative to an open folder (fstatat): a walk over many names in one folder
// tree skips looking up the folder's own path again for each of them.
Result<FileFacts, std::error_code> file_facts_at(int folder_fd, const char* relative_path);

namespace detail {
std::filesystem::file_type file_type_of_mode(unsigned mode);
}  // namespace detail
// lstat()-based facts that do not follow links: link_facts() in platform/file.h.

// Sets only the modification time (the access time is left as it is).
Result<void, std::error_code> set_modification_time(const std::filesystem::path& path, int64_t unix_seconds);

}  // namespace launcher::platform
