/*
 * Turns what the stat family reports into FileFacts, and sets modification times. The lookups
 * differ in the system call and in whether links are followed; facts_of() then fills the struct
 * the same way for each. Failures carry errno in the generic category, except in
 * modification_time(), which drops the reason.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/os_file.h"

namespace launcher::platform {

namespace detail {
// The mask removes the permission bits before comparing: 0100644 leaves 0100000, which is S_IFREG,
// so the result is regular.
std::filesystem::file_type file_type_of_mode(unsigned mode) {
  using std::filesystem::file_type;
  switch (mode & S_IFMT) {
    case S_IFREG:
      return file_type::regular;
    case S_IFDIR:
      return file_type::directory;
    case S_IFLNK:
      return file_type::symlink;
    case S_IFBLK:
      return file_type::block;
    case S_IFCHR:
      return file_type::character;
    case S_IFIFO:
      return file_type::fifo;
    case S_IFSOCK:
      return file_type::socket;
    default:
      return file_type::unknown;
  }
}
}  // namespace detail

namespace {
FileFacts facts_of(const struct stat& st) {
  FileFacts facts;
  facts.type = detail::file_type_of_mode(static_cast<unsigned>(st.st_mode));
  facts.size = static_cast<uint64_t>(st.st_size);
  facts.modified = modified_seconds(st);
  return facts;
}
}  // namespace

std::optional<double> modification_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return modified_seconds(st);
}

Result<FileFacts, std::error_code> file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(std::error_code(errno, std::generic_category()));
  return facts_of(st);
}

Result<FileFacts, std::error_code> file_facts_at(int folder_fd, const char* relative_path) {
  struct stat st {};
  // Flags of 0 follow symbolic links as stat() does. An absolute path makes fstatat() ignore
  // folder_fd.
  if (::fstatat(folder_fd, relative_path, &st, 0) != 0)
    return unexpected(std::error_code(errno, std::generic_category()));
  return facts_of(st);
}

Result<FileFacts, std::error_code> link_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return unexpected(std::error_code(errno, std::generic_category()));
  return facts_of(st);
}

Result<void, std::error_code> set_modification_time(const std::filesystem::path& path, int64_t unix_seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // With UTIME_OMIT the kernel ignores tv_sec of this entry, so the 0 above never becomes the
  // access time.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unix_seconds);
  // Only whole seconds are stored: a file set to 12 reads back as 12.0, whatever fraction it had
  // before.
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace launcher::platform
