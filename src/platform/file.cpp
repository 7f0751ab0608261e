/*
 * Wraps POSIX descriptors in an owning File and builds whole-file reads, atomic replacement and
 * paced write-back on top of it. Failures come back as error codes taken from errno, and
 * interrupted calls are repeated, except for close. Durability requests pass through one retry
 * helper, which a build without syncs turns into an immediate success. Replacing a file depends on
 * a fixed order: write, sync, close, rename, then sync the folder.
 */
#include "platform/file.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/os_file.h"

namespace launcher::platform {

namespace {

// Must run right after the failed call, since a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Appends rather than replaces the extension: "a.json" gives "a.json.tmp". Staying in the target's
// folder keeps both names on one file system, which rename() needs.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

// A test build without syncs (LAUNCHER_TEST_SKIP_SYNCS); the configure refuses it for a release.
#ifdef LAUNCHER_TEST_SKIP_SYNCS
constexpr bool SKIP_SYNCS = true;
#else
constexpr bool SKIP_SYNCS = false;
#endif

// The call must return 0 on success, or nonzero with errno set. With SKIP_SYNCS it is never made,
// and that covers write-back and cache release as well as syncs.
template <typename Call>
Result<void, std::error_code> retrying(Call call) {
  if (SKIP_SYNCS) return {};
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return unexpected(last_error());
  return {};
}

Result<void, std::error_code> sync_retrying(int fd, SyncKind kind, bool is_folder) {
  return retrying([&] { return sync_descriptor(fd, kind, is_folder); });
}

// A bare name such as "a.json" has no parent path, and an empty path cannot be opened, so the
// current folder stands in.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

Result<File, std::error_code> File::open(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is added whatever the caller passes, so a program started through exec does not
    // inherit the descriptor.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(last_error());
  return File(fd);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// A destructor cannot report a failed close, so a writer that cares must call close() itself
// first; this second call then finds -1 and does nothing.
File::~File() { (void)close(); }

// Ownership passes to the caller, who must close the descriptor; the destructor no longer will.
int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<void, std::error_code> File::write_all(std::string_view bytes) { return write_all(bytes.data(), bytes.size()); }

Result<void, std::error_code> File::write_all(const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, next, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // Zero bytes written for a nonzero request makes no progress, and without this exit the loop
    // could spin forever.
    if (n == 0) return unexpected(std::error_code(EIO, std::generic_category()));
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// pwrite() leaves the descriptor's file position alone, so these writes do not disturb sequential
// ones.
Result<void, std::error_code> File::write_all_at(uint64_t offset, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // Checked before each call, because an offset beyond off_t would not survive the cast below.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      return unexpected(std::error_code(EFBIG, std::generic_category()));
    }
    const ssize_t n = ::pwrite(fd_, next, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) return unexpected(std::error_code(EIO, std::generic_category()));
    next += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// Makes one successful read, which may return fewer bytes than asked; 0 means end of file for a
// nonzero size.
Result<std::size_t, std::error_code> File::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(last_error());
  }
}

Result<uint64_t, std::error_code> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return unexpected(last_error());
  return static_cast<uint64_t>(st.st_size);
}

Result<void, std::error_code> File::sync(SyncKind kind) { return sync_retrying(fd_, kind, false); }

Result<void, std::error_code> File::start_writeback() {
  return retrying([&] { return start_descriptor_writeback(fd_); });
}

Result<void, std::error_code> File::start_writeback(uint64_t offset, uint64_t length) {
  return retrying([&] { return start_descriptor_range_writeback(fd_, offset, length); });
}

Result<void, std::error_code> File::release_cached(uint64_t offset, uint64_t length) {
  return retrying([&] { return release_descriptor_range(fd_, offset, length); });
}

// Counts the bytes written and acts once WRITE_BEHIND_STEP of them have gathered. The offsets
// start from the counter, so writes must be sequential. The order released_ <= handed_ <= written_
// holds throughout.
Result<void, std::error_code> WriteBehind::wrote(File& file, std::size_t size) {
  written_ += size;
  if (written_ - handed_ < WRITE_BEHIND_STEP) return {};
  const uint64_t from = handed_;
  // Advanced before the request, so a failed range is not handed over again.
  handed_ = written_;
  if (auto started = file.start_writeback(from, written_ - from); !started) return started;
  if (handed_ < RECYCLE_LAG) return {};
  // Cut at a page boundary (any page size up to 64 KiB): a page cut in two would be kept by both
  // the release before the cut and the one after it.
  constexpr uint64_t ALIGNMENT = 64 * 1024;
  // Rounds down to a multiple of 65536: if handed_ is 200000 past the lag, the cut falls at 196608
  // and the remainder waits for a later step.
  const uint64_t until = (handed_ - RECYCLE_LAG) & ~(ALIGNMENT - 1);
  if (until <= released_) return {};
  const uint64_t release_from = released_;
  released_ = until;
  return file.release_cached(release_from, until - release_from);
}

Result<void, std::error_code> File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // Not retried on EINTR: the descriptor is gone either way, and another thread may already own
  // the number again.
  if (::close(fd) != 0 && errno != EINTR) return unexpected(last_error());
  return {};
}

// Syncing a folder makes its entries durable, such as a newly created or renamed name.
Result<void, std::error_code> sync_folder(const std::filesystem::path& folder, SyncKind kind) {
  if (SKIP_SYNCS) return {};
  auto opened = File::open(folder, File::FOLDER);
  if (!opened) return unexpected(opened.error());
  if (auto synced = sync_retrying(opened->descriptor(), kind, true); !synced) return synced;
  return opened->close();
}

Result<void, std::error_code> sync_file_system(const File& on_it) {
  return retrying([&] { return sync_descriptor_file_system(on_it.descriptor()); });
}

bool file_system_sync_keeps_names() { return FILE_SYSTEM_SYNC_KEEPS_NAMES; }

bool syncs_skipped() { return SKIP_SYNCS; }

Result<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes, int flags,
                                         mode_t mode) {
  auto file = File::open(path, flags, mode);
  if (!file) return unexpected(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  // Returned rather than left to the destructor, because some file systems report a failed write
  // only at close.
  return file->close();
}

Result<void, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                    mode_t mode) {
  const std::filesystem::path temporary = temporary_beside(target);
  auto fail = [&](std::error_code error) -> Result<void, std::error_code> {
    ::unlink(temporary.c_str());
    return unexpected(error);
  };
  {
    auto file = File::open(temporary, File::CREATE_TRUNCATE | File::NO_FOLLOW, mode);
    if (!file) return unexpected(file.error());
    if (auto r = file->write_all(bytes); !r) return fail(r.error());
    // Must come before the rename, or a power loss could leave the new name pointing at incomplete
    // data.
    if (auto r = file->sync(); !r) return fail(r.error());
    if (auto r = file->close(); !r) return fail(r.error());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(last_error());
  // The target already holds the new bytes here, so an error from this step means uncertain
  // durability, not that the old content remains.
  return sync_folder(folder_of(target));
}

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                     int flags) {
  // Non-blocking, so a FIFO at the path cannot hold the open until a writer appears.
  auto file = File::open(path, flags | O_NONBLOCK);
  if (!file) return unexpected(file.error());
  struct stat st {};
  // Examines the opened descriptor rather than the path, so the checks apply to the very file
  // being read.
  if (::fstat(file->descriptor(), &st) != 0) return unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return unexpected(std::error_code(EISDIR, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return unexpected(std::error_code(EINVAL, std::generic_category()));
  const std::error_code too_large(EFBIG, std::generic_category());
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return unexpected(too_large);

  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t used = 0;
  for (;;) {
    // A full buffer does not prove the end was reached, so reading goes on in small pieces until a
    // read returns 0. This also handles files that report size 0 yet have content, as many under
    // /proc do.
    if (used == content.size()) {
      // The file may have grown since fstat(); it is still held to the bound.
      char more[4096];
      auto n = file->read(more, sizeof more);
      if (!n) return unexpected(n.error());
      if (*n == 0) break;
      if (used + *n > max_bytes) return unexpected(too_large);
      content.append(more, *n);
      used += *n;
      continue;
    }
    auto n = file->read(content.data() + used, content.size() - used);
    if (!n) return unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  // Drops the zero padding left when the file shrank after fstat().
  content.resize(used);
  return content;
}

Result<uint64_t, std::error_code> free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return unexpected(last_error());
  // f_bavail counts the blocks open to unprivileged users, leaving out those reserved for root.
  const auto blocks = static_cast<uint64_t>(st.f_bavail);
  const auto block_size = static_cast<uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  // Saturates instead of wrapping, so a huge volume cannot appear almost full.
  if (block_size != 0 && blocks > UINT64_MAX / block_size) return UINT64_MAX;
  return blocks * block_size;
}

// A failed lookup also answers false, so false does not prove that the path is free.
bool is_plain_file(const std::filesystem::path& path) {
  auto facts = link_facts(path);
  return facts && facts->type == std::filesystem::file_type::regular;
}

bool is_plain_folder(const std::filesystem::path& path) {
  auto facts = link_facts(path);
  return facts && facts->type == std::filesystem::file_type::directory;
}

}  // namespace launcher::platform
