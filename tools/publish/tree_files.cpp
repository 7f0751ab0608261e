#include "publish/tree_files.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace launcher::publish {

namespace {

using platform::File;

constexpr const char* CREATE_FAILED_TEXT = "cannot create {}: {}";
constexpr const char* WRITE_FAILED_TEXT = "cannot write {}: {}";
constexpr const char* FLUSH_FAILED_TEXT = "cannot flush {}: {}";

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<std::filesystem::path, std::string> stage_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path staged = path;
  staged += ".tmp";
  auto file = File::open(staged, File::CREATE_TRUNCATE, 0644);
  if (!file) return unexpected(fmt::format(CREATE_FAILED_TEXT, staged.string(), file.error().message()));
  auto fail = [&](const char* text, const std::error_code& error) -> Result<std::filesystem::path, std::string> {
    (void)file->close();
    ::unlink(staged.c_str());
    return unexpected(fmt::format(fmt::runtime(text), staged.string(), error.message()));
  };
  if (auto r = file->write_all(bytes); !r) return fail(WRITE_FAILED_TEXT, r.error());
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
  std::string probe = (folder / ".publish-probe-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return unexpected(fmt::format("cannot write into {}: {}", folder.string(), errno_text()));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Result<TreeLock, std::string> TreeLock::acquire(const std::filesystem::path& tree) {
  auto folder = File::open(tree, File::FOLDER);
  if (!folder) return unexpected(fmt::format("cannot open {}: {}", tree.string(), folder.error().message()));
  if (::flock(folder->descriptor(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return unexpected(fmt::format("another publish is writing {} right now", tree.string()));
    return unexpected(fmt::format("cannot lock {}: {}", tree.string(), errno_text()));
  }
  return TreeLock(std::move(*folder));
}

}  // namespace launcher::publish
