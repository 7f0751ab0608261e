#pragma once
// The file layer: an owned descriptor, whole-file writes that replace a file in one rename, bounded
// whole-file reads, syncs, and checks that never follow a symbolic link.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "platform/file_times.h"

namespace launcher::platform {

// How far a sync goes. On Linux both are the same (fdatasync for a file, fsync for a folder). On
// macOS fsync leaves the data in the drive's cache: Durable flushes that cache (F_FULLFSYNC), which
// is costly and flushes everything written before it; Ordered only keeps the writes before it ahead
// of those after it (F_BARRIERFSYNC), which is enough where a later Durable sync follows.
enum class SyncKind : uint8_t { Ordered, Durable };

// One open descriptor, closed when the owner goes. Errors are the system's errno values in the
// generic category.
class File {
 public:
  // Open modes; NO_FOLLOW may be added to any of them (a link at the path is then refused, ELOOP).
  static constexpr int READ_ONLY = O_RDONLY;
  static constexpr int CREATE_TRUNCATE = O_WRONLY | O_CREAT | O_TRUNC;
  static constexpr int APPEND = O_WRONLY | O_CREAT | O_APPEND;
  // Creates the file when missing and keeps what it holds: for writes at chosen offsets.
  static constexpr int WRITE_CREATE = O_WRONLY | O_CREAT;
  static constexpr int CREATE_EXCLUSIVE = O_WRONLY | O_CREAT | O_EXCL;
  static constexpr int FOLDER = O_RDONLY | O_DIRECTORY;  // for fsync() and flock() on a folder
  static constexpr int NO_FOLLOW = O_NOFOLLOW;

  // O_CLOEXEC is always added: no descriptor leaks into a started game or launcher.
  static Result<File, std::error_code> open(const std::filesystem::path& path, int flags, mode_t mode = 0666);

  File() = default;  // holds nothing
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // Gives the descriptor to a new owner (an archive reader); this File then holds nothing.
  int release();

  // Writes everything, going on after interrupted and short writes.
  Result<void, std::error_code> write_all(std::string_view bytes);
  Result<void, std::error_code> write_all(const void* data, std::size_t size);
  // Writes everything at `offset`, leaving the file position alone; several threads may write
  // their own ranges of one file through one descriptor at once.
  Result<void, std::error_code> write_all_at(uint64_t offset, const void* data, std::size_t size);
  // Up to `size` bytes; 0 at the end of the file. Interrupted reads are retried.
  Result<std::size_t, std::error_code> read(void* buffer, std::size_t size);
  Result<uint64_t, std::error_code> size() const;
  // The file's data on stable storage, or (Ordered) at least ahead of every later write. Where the
  // macOS call is not supported by the file system, fsync stands in.
  Result<void, std::error_code> sync(SyncKind kind = SyncKind::Durable);
  // Hands the data written so far to the disk without waiting for it (Linux: the write-back starts
  // now, which is no sync), so a later sync_file_system() has less left to do. macOS has no such
  // call and that sync flushes only what was handed over: there it is an Ordered sync.
  Result<void, std::error_code> start_writeback();
  // The same for the bytes [offset, offset + length) only. Where the system has no such call
  // (macOS) it does nothing: the start_writeback() at the file's end hands everything over.
  Result<void, std::error_code> start_writeback(uint64_t offset, uint64_t length);
  // Waits until the bytes [offset, offset + length) are written out (starting what is not yet) and
  // drops their pages from the page cache; the content stays as it is, and a later read of those
  // bytes comes from the disk. The memory goes back to the system, so later writes reuse it instead
  // of growing the cache. No sync: durability still takes sync() or sync_file_system(). Does
  // nothing on macOS, where nothing is known to be written out before the file's end.
  Result<void, std::error_code> release_cached(uint64_t offset, uint64_t length);
  // Closes now and reports the error close() gives; afterwards the File holds nothing.
  Result<void, std::error_code> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// For a file written front to back: the write-back of every WRITE_BEHIND_STEP bytes is started as
// soon as they are written, so the disk takes the data while the rest is still coming and the sync
// that makes the file durable finds little left. RECYCLE_LAG bytes behind the end of the started
// write-back the writer waits for it and drops those pages from the page cache: the cache keeps
// reusing the same memory instead of growing by the file's size (fresh page-cache memory costs
// more than the disk on some machines), and the dirty-page throttle does not hold every writer.
// The lag keeps several steps queued at the disk, so the wait is mostly for writes long done.
class WriteBehind {
 public:
  static constexpr uint64_t WRITE_BEHIND_STEP = 8ULL << 20;
  static constexpr uint64_t RECYCLE_LAG = 4 * WRITE_BEHIND_STEP;
  // After `size` more bytes were written at the file's end.
  Result<void, std::error_code> wrote(File& file, std::size_t size);

 private:
  uint64_t written_ = 0;
  uint64_t handed_ = 0;    // the write-back started for [0, handed_)
  uint64_t released_ = 0;  // [0, released_) written out and out of the page cache
};

// Syncs a folder, so the names created or renamed in it survive a power loss (Ordered: are kept in
// order with what follows, see SyncKind). Syncing changes nothing, so a link to a folder is followed.
Result<void, std::error_code> sync_folder(const std::filesystem::path& folder, SyncKind kind = SyncKind::Durable);

// Everything written to the file system holding the open file or folder (every file's data, every
// name) on stable storage, in one call: a batch of files costs one journal commit instead of one
// sync each. A write-back failure anywhere on that file system since the descriptor was opened is
// reported, so keep it open over the writes the sync vouches for. macOS has no such call: there it
// flushes the drive's cache (F_FULLFSYNC), which makes durable what start_writeback() handed over,
// but not the names (see file_system_sync_keeps_names()).
Result<void, std::error_code> sync_file_system(const File& on_it);
// Whether sync_file_system() also makes every rename and removal on that file system durable, so
// no folder needs a sync of its own (Linux: it commits the journal).
bool file_system_sync_keeps_names();

// Whether this build leaves out every sync (a test-only build setting): the crash-state check runs
// against such a build to show it catches what the missing syncs lose.
bool syncs_skipped();

// Creates (or empties) the file and writes the bytes, without a temporary name.
Result<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                         int flags = File::CREATE_TRUNCATE, mode_t mode = 0666);

// Replaces the target's content in one step: the bytes go to "{name}.tmp" beside it (never through
// a link), are synced and renamed over the target, then the folder is synced. On a failure before
// the rename the target is untouched and the temporary file is removed; a failing folder sync is
// reported although the new content is already in place.
Result<void, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                    mode_t mode = 0666);

// The whole content of a regular file of at most max_bytes (EFBIG when larger, EISDIR for a folder,
// EINVAL for any other kind of file). `flags` may add File::NO_FOLLOW.
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                     int flags = File::READ_ONLY);

// Bytes an unprivileged process may still write on the file system holding the path (statvfs).
Result<uint64_t, std::error_code> free_bytes(const std::filesystem::path& path);

// What lstat() tells: a symbolic link is reported as one, never followed.
Result<FileFacts, std::error_code> link_facts(const std::filesystem::path& path);
// A regular file / a folder itself, not a link to one.
bool is_plain_file(const std::filesystem::path& path);
bool is_plain_folder(const std::filesystem::path& path);

}  // namespace launcher::platform
