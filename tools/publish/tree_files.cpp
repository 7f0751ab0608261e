/*
 * Writes files into a served tree so that a reader sees the old file or the new one. stage_file
 * writes and flushes a temporary, commit_staged renames it over the final name, and write_new_file
 * does both in a row. ensure_writable_folder tests a folder by creating a file in it. TreeLock
 * keeps a second publisher out; remove_leftovers needs that lock held, since the staged files of a
 * running publisher look just like abandoned ones.
 */
#include "publish/tree_files.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace launcher::publish {

namespace {

using platform::File;

// These texts take a path and then a reason. stage_file hands two of them through a lambda with
// fmt::runtime, so the compiler does not check their placeholders there.
constexpr const char* CREATE_FAILED_TEXT = "cannot create {}: {}";
constexpr const char* WRITE_FAILED_TEXT = "cannot write {}: {}";
constexpr const char* FLUSH_FAILED_TEXT = "cannot flush {}: {}";
// is_leftover_name knows staged files by this suffix, so a final name ending in it would be
// deleted by remove_leftovers.
constexpr std::string_view STAGED_SUFFIX = ".tmp";
constexpr std::string_view PROBE_PREFIX = ".publish-probe-";
// libzip writes "{archive}.XXXXXX" and renames it onto the archive when it is closed.
constexpr std::size_t LIBZIP_RANDOM_LENGTH = 6;

// The folders below the tree that a publish writes into.
constexpr std::string_view WRITTEN_FOLDERS[] = {"",         "api",      "api/client", "api/client/v3", "api/bootstrap",
                                                "packages", "launcher", "branding",   "delta"};

bool is_alphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<std::filesystem::path, std::string> stage_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path staged = path;
  staged += STAGED_SUFFIX;
  auto file = File::open(staged, File::CREATE_TRUNCATE, 0644);
  if (!file) return unexpected(fmt::format(CREATE_FAILED_TEXT, staged.string(), file.error().message()));
  auto fail = [&](const char* text, const std::error_code& error) -> Result<std::filesystem::path, std::string> {
    (void)file->close();
    ::unlink(staged.c_str());
    return unexpected(fmt::format(fmt::runtime(text), staged.string(), error.message()));
  };
  if (auto r = file->write_all(bytes); !r) return fail(WRITE_FAILED_TEXT, r.error());
  // Flushed before the caller renames it: after a crash the final name could otherwise stand for a
  // file whose bytes never reached the disk.
  if (auto r = file->sync(); !r) return fail(FLUSH_FAILED_TEXT, r.error());
  if (auto r = file->close(); !r) return fail(FLUSH_FAILED_TEXT, r.error());
  return staged;
}

Result<void, std::string> commit_staged(const std::filesystem::path& staged, const std::filesystem::path& path) {
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    return unexpected(fmt::format("cannot move {} into place: {}", path.string(), errno_text()));
  }
  return {};
}

Result<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto staged = stage_file(path, bytes);
  if (!staged) return unexpected(staged.error());
  return commit_staged(*staged, path);
}

Result<void, std::string> ensure_writable_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return unexpected(fmt::format("cannot create the folder {}: {}", folder.string(), ec.message()));
  if (!std::filesystem::is_directory(folder, ec)) return unexpected(fmt::format("{} is not a folder", folder.string()));
  // mkstemp replaces the XXXXXX in place, so probe must be a writable string and afterwards holds
  // the name to unlink. Creating a file also catches a read-only mount, which permission bits do
  // not show.
  std::string probe = (folder / fmt::format("{}XXXXXX", PROBE_PREFIX)).string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return unexpected(fmt::format("cannot write into {}: {}", folder.string(), errno_text()));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

bool is_leftover_name(std::string_view name) {
  if (name.starts_with(PROBE_PREFIX) || name.ends_with(STAGED_SUFFIX)) return true;
  // Keeps the two subtractions below from wrapping. The 12 characters of "x.tmp.AbC123" split into
  // x.tmp, the dot at index 5 and AbC123.
  if (name.size() <= LIBZIP_RANDOM_LENGTH + 1) return false;
  const std::string_view random = name.substr(name.size() - LIBZIP_RANDOM_LENGTH);
  const std::string_view before = name.substr(0, name.size() - LIBZIP_RANDOM_LENGTH - 1);
  return name[before.size()] == '.' && before.ends_with(STAGED_SUFFIX) &&
         std::all_of(random.begin(), random.end(), is_alphanumeric);
}

std::size_t remove_leftovers(const std::filesystem::path& tree) {
  std::size_t removed = 0;
  for (std::string_view folder : WRITTEN_FOLDERS) {
    std::error_code ec;
    // A folder that does not exist sets ec and is passed over. Subfolders are not entered, so a
    // new place to write into must be added to WRITTEN_FOLDERS.
    for (std::filesystem::directory_iterator it(tree / folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!is_leftover_name(it->path().filename().string()) || !it->is_regular_file(type_ec)) continue;
      std::error_code remove_ec;
      if (std::filesystem::remove(it->path(), remove_ec)) ++removed;
    }
  }
  return removed;
}

Result<TreeLock, std::string> TreeLock::acquire(const std::filesystem::path& tree) {
  auto folder = File::open(tree, File::FOLDER);
  if (!folder) return unexpected(fmt::format("cannot open {}: {}", tree.string(), folder.error().message()));
  // LOCK_NB makes a held lock fail at once instead of waiting. The kernel drops the lock with the
  // descriptor, even when the process is killed, so no stale lock remains.
  if (::flock(folder->descriptor(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return unexpected(fmt::format("another publish is writing {} right now", tree.string()));
    return unexpected(fmt::format("cannot lock {}: {}", tree.string(), errno_text()));
  }
  return TreeLock(std::move(*folder));
}

}  // namespace launcher::publish
