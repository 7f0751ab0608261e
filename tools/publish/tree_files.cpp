#include "publish/tree_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace launcher::publish {

namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<std::filesystem::path, std::string> stage_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path staged = path;
  staged += ".tmp";
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(fmt::format("cannot create {}: {}", staged.string(), errno_text()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string message = errno_text();
      ::close(fd);
      ::unlink(staged.c_str());
      return unexpected(fmt::format("cannot write {}: {}", staged.string(), message));
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const std::string message = synced ? "" : errno_text();
  if (::close(fd) != 0 || !synced) {
    ::unlink(staged.c_str());
    return unexpected(fmt::format("cannot flush {}: {}", staged.string(), message.empty() ? errno_text() : message));
  }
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
  std::string probe = (folder / ".publish-probe-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return unexpected(fmt::format("cannot write into {}: {}", folder.string(), errno_text()));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Result<TreeLock, std::string> TreeLock::acquire(const std::filesystem::path& tree) {
  const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(fmt::format("cannot open {}: {}", tree.string(), errno_text()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    const std::string message = errno_text();
    ::close(fd);
    if (busy) return unexpected(fmt::format("another publish is writing {} right now", tree.string()));
    return unexpected(fmt::format("cannot lock {}: {}", tree.string(), message));
  }
  return TreeLock(fd);
}

TreeLock::~TreeLock() {
  if (fd_ >= 0) ::close(fd_);
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace launcher::publish
