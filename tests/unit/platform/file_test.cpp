/*
 * Checks the platform file layer against real files, links, FIFOs and folders in a temporary
 * folder made per test. Results carry either a value or a std::error_code, and the failure cases
 * compare that code with the errno expected from the system. The tests start with the File handle,
 * go on to the helpers that write, read and examine whole paths, and end with syncing and
 * write-behind. A FIFO serves as a probe in several places, because the system refuses to sync it
 * and so reveals that a call was really made.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "page_cache.h"
#include "temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Equality of std::error_code compares the category as well as the number, so the layer has to
// report its errors in the generic category for these checks to pass.
std::error_code errno_code(int value) { return {value, std::generic_category()}; }

TEST(File, AppendsAfterWhatTheFileHoldsAndReportsItsSize) {
  TempDir dir;
  const fs::path path = dir / "part";
  {
    // The inner scope ends the first handle before the file is opened again, so the second part
    // starts from what is on disk.
    auto file = File::open(path, File::CREATE_TRUNCATE);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write_all("first "));
    ASSERT_TRUE(file->sync());
    ASSERT_TRUE(file->close());
    EXPECT_FALSE(file->is_open());
  }
  auto file = File::open(path, File::APPEND);
  ASSERT_TRUE(file);
  const std::string more = "second";
  ASSERT_TRUE(file->write_all(more.data(), more.size()));
  auto size = file->size();
  ASSERT_TRUE(size);
  // Six bytes from the first handle and six from this one: the size covers the whole file, not
  // just what this handle wrote.
  EXPECT_EQ(*size, 12u);
  EXPECT_TRUE(file->sync());
  // Moving hands the descriptor over; the moved-from File holds nothing and closes nothing.
  File moved = std::move(*file);
  EXPECT_FALSE(file->is_open());
  ASSERT_TRUE(moved.is_open());
  // Close-on-exec keeps the descriptor from leaking into programs that are started later.
  EXPECT_NE(::fcntl(moved.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(moved.close());
  EXPECT_EQ(read_file(path), "first second");

  // Truncating empties it again.
  ASSERT_TRUE(File::open(path, File::CREATE_TRUNCATE));
  EXPECT_EQ(read_file(path), "");
}

TEST(File, ReadsUntilTheEnd) {
  TempDir dir;
  write_file(dir / "data", "abcdef");
  auto file = File::open(dir / "data", File::READ_ONLY);
  ASSERT_TRUE(file);
  // The buffer is smaller than the six bytes in the file, so one read cannot return everything and
  // the loop has to join the pieces.
  char buffer[4];
  std::string seen;
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    // Zero bytes is the end of the file and not an error. A short read before it is allowed, so
    // the loop must not stop on one.
    if (*n == 0) break;
    seen.append(buffer, *n);
  }
  EXPECT_EQ(seen, "abcdef");
}

TEST(File, OpenFailuresAreTheSystemsErrors) {
  TempDir dir;
  write_file(dir / "there", "x");
  ::symlink((dir / "there").c_str(), (dir / "link").c_str());

  // The parent folder is absent too. The create flag makes a file but no folders, hence ENOENT.
  auto missing = File::open(dir / "absent" / "file", File::CREATE_TRUNCATE);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errno_code(ENOENT));

  auto exclusive = File::open(dir / "there", File::CREATE_EXCLUSIVE);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error(), errno_code(EEXIST));

  auto through_link = File::open(dir / "link", File::CREATE_TRUNCATE | File::NO_FOLLOW);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), errno_code(ELOOP));
  // The refused open must also not have truncated the file behind the link.
  EXPECT_EQ(read_file(dir / "there"), "x");
}

TEST(WriteFileAtomically, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "appearance.json";
  write_file(target, "old");
  // The new content goes to a neighbour named after the target plus ".tmp", which is then renamed
  // over it. A reader of the target therefore sees the old or the new content, never a mixture.
  ASSERT_TRUE(write_file_atomically(target, "new content", 0600));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_FALSE(fs::exists(dir / "appearance.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 0077 picks out the permission bits of group and others, none of which may be set with
  // mode 0600.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A leftover temporary file from an interrupted run does not get in the way.
  write_file(dir / "appearance.json.tmp", "half");
  // Empty content is a valid write and leaves an empty file. The mode is left to its default here.
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(read_file(target), "");
}

// Every failure leaves the target as it was and no temporary file behind. These fail for root too.
TEST(WriteFileAtomically, KeepsTheOldContentWhenTheWriteFails) {
  TempDir dir;
  const fs::path target = dir / "logo.bin";
  const fs::path temporary = dir / "logo.bin.tmp";

  {  // the temporary name is a folder
    write_file(target, "old logo");
    // A folder cannot be opened for writing, so the call fails before the target is touched.
    fs::create_directory(temporary);
    auto r = write_file_atomically(target, "new logo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errno_code(EISDIR));
    EXPECT_EQ(read_file(target), "old logo");
    fs::remove(temporary);
  }
  {  // the temporary name is a link: never written through
    write_file(dir / "elsewhere", "untouched");
    ::symlink((dir / "elsewhere").c_str(), temporary.c_str());
    auto r = write_file_atomically(target, "new logo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errno_code(ELOOP));
    EXPECT_EQ(read_file(target), "old logo");
    // Had the link been followed, the new bytes would have ended up in this file.
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
    fs::remove(temporary);
  }
  {  // the write itself fails half-way (the file size limit applies to root as well)
    struct sigaction ignore {
    }, previous{};
    // By default SIGXFSZ kills the process when a write passes the size limit. Ignored, it lets
    // the write return EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Just the soft limit is lowered. The hard limit stays, so a process without privileges can
    // raise the soft one again afterwards.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // With a limit of 1024, part of the 8192 bytes can still be stored before a write is refused,
    // so the temporary file exists by then and has to be removed.
    auto r = write_file_atomically(target, std::string(8192, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    // The limit and the signal action are restored before this line, because a failed ASSERT
    // leaves the function and the tests after it would run under the small limit.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errno_code(EFBIG));
    EXPECT_EQ(read_file(target), "old logo");
    EXPECT_FALSE(fs::exists(temporary));
  }
  {  // the target is a folder: the rename fails and the temporary file goes
    // A regular file cannot be renamed over a folder. Here the temporary file is written in full
    // first and the failure comes at the last step.
    fs::create_directories(dir / "folder" / "inside");
    auto r = write_file_atomically(dir / "folder", "bytes");
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
    EXPECT_FALSE(fs::exists(dir / "folder.tmp"));
  }
  {  // the folder is missing
    auto r = write_file_atomically(dir / "absent" / "file", "bytes");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errno_code(ENOENT));
  }
}

TEST(WriteFile, CreatesOrEmptiesTheFile) {
  TempDir dir;
  // The old text is longer than the new one, so a file that was not emptied would show a leftover
  // tail.
  write_file(dir / "error.log", "a much longer old text");
  // The qualification is needed: the using-declaration for the test helper of the same name hides
  // the platform function from an unqualified call.
  ASSERT_TRUE(platform::write_file(dir / "error.log", "short"));
  EXPECT_EQ(read_file(dir / "error.log"), "short");
  // The flags given here take the place of the default ones, so an existing file is now refused
  // rather than emptied.
  auto exclusive = platform::write_file(dir / "error.log", "again", File::CREATE_EXCLUSIVE);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error(), errno_code(EEXIST));
}

TEST(ReadWholeFile, HoldsToItsBoundAndReadsOnlyRegularFiles) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  write_file(dir / "empty", "");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ::symlink((dir / "ten").c_str(), (dir / "link").c_str());

  // The bound is inclusive: ten bytes pass with a bound of 10 and fail with 9. Too long a file is
  // an error, not a shortened result.
  auto exact = read_whole_file(dir / "ten", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "0123456789");
  auto over = read_whole_file(dir / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), errno_code(EFBIG));
  // A bound of 0 still accepts an empty file.
  auto empty = read_whole_file(dir / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto folder = read_whole_file(dir / "folder", 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), errno_code(EISDIR));
  // A FIFO without a writer would block a plain open; it is refused at once.
  auto fifo = read_whole_file(dir / "fifo", 100);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), errno_code(EINVAL));
  auto missing = read_whole_file(dir / "absent", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errno_code(ENOENT));

  auto followed = read_whole_file(dir / "link", 100);
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, "0123456789");
  // Links are followed by default. A caller that must not follow them passes the flag along with
  // the read mode.
  auto not_followed = read_whole_file(dir / "link", 100, File::READ_ONLY | File::NO_FOLLOW);
  ASSERT_FALSE(not_followed);
  EXPECT_EQ(not_followed.error(), errno_code(ELOOP));
}

TEST(ReadWholeFile, ReadsFilesThatReportNoSize) {
  // /proc files say 0 bytes and still have content.
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc on this system";
  auto status = read_whole_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  // The reported size of 0 would pass this bound, so the limit has to be held against the bytes
  // actually read.
  auto bounded = read_whole_file("/proc/self/status", 8);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(), errno_code(EFBIG));
}

TEST(LinkFacts, NeverFollowALink) {
  TempDir dir;
  write_file(dir / "file", "abc");
  fs::create_directory(dir / "folder");
  ::symlink((dir / "file").c_str(), (dir / "file_link").c_str());
  ::symlink((dir / "folder").c_str(), (dir / "folder_link").c_str());

  // link_facts() describes the link itself, while file_facts() below describes what it points to,
  // here the three-byte file.
  auto link = link_facts(dir / "file_link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, fs::file_type::symlink);
  auto followed = file_facts(dir / "file_link");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->type, fs::file_type::regular);
  EXPECT_EQ(followed->size, 3u);
  auto plain = link_facts(dir / "file");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->type, fs::file_type::regular);
  // Both functions must turn the file's time into the same number, since the comparison is exact.
  EXPECT_EQ(plain->modified, *modification_time(dir / "file"));

  EXPECT_TRUE(is_plain_file(dir / "file"));
  EXPECT_FALSE(is_plain_file(dir / "file_link"));
  EXPECT_FALSE(is_plain_file(dir / "folder"));
  EXPECT_TRUE(is_plain_folder(dir / "folder"));
  EXPECT_FALSE(is_plain_folder(dir / "folder_link"));
  // The yes-or-no helpers answer false for a missing path. A caller that needs the reason uses
  // link_facts(), as below.
  EXPECT_FALSE(is_plain_folder(dir / "absent"));

  auto missing = link_facts(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errno_code(ENOENT));
}

TEST(FreeBytes, TellsTheSpaceLeftOnAMountAndFailsForNothing) {
  TempDir dir;
  // A tmpfs of a known size shows its figure exactly (where mounting is allowed, as root).
  if (::geteuid() == 0 && ::system(("mount -t tmpfs -o size=8m tmpfs " + dir.path().string()).c_str()) == 0) {
    auto before = free_bytes(dir.path());
    ASSERT_TRUE(before) << before.error().message();
    // Nothing has been written to the mount yet, so the whole 8 MiB is free. The file below takes
    // exactly 1 MiB of it and leaves 7.
    EXPECT_EQ(*before, 8u * 1024 * 1024);
    write_file(dir / "a", std::string(1024 * 1024, 'x'));
    auto after = free_bytes(dir.path());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 7u * 1024 * 1024);
    EXPECT_EQ(::system(("umount " + dir.path().string()).c_str()), 0);
  } else {
    auto free = free_bytes(dir.path());
    ASSERT_TRUE(free) << free.error().message();
    // The space on an ordinary file system is unknown and can change at any moment, so being above
    // zero is as much as can be checked.
    EXPECT_GT(*free, 0u);
  }
  EXPECT_EQ(free_bytes(dir / "missing").error(), std::error_code(ENOENT, std::generic_category()));
}

TEST(SyncFolder, SyncsAFolderAndRefusesAFile) {
  TempDir dir;
  write_file(dir / "file", "x");
  // Both kinds of sync must refuse a plain file in the same way, so that choosing the weaker one
  // hides no wrong path.
  for (SyncKind kind : {SyncKind::Ordered, SyncKind::Durable}) {
    EXPECT_TRUE(sync_folder(dir.path(), kind));
    auto file = sync_folder(dir / "file", kind);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), errno_code(ENOTDIR));
  }
}

// The product build syncs for real: a FIFO cannot be synced, and says so.
TEST(FileSync, SyncsAFileAndReportsWhatCannotBeSynced) {
  // If syncs were skipped, the failures expected below could not occur.
  EXPECT_FALSE(syncs_skipped());
  TempDir dir;
  for (SyncKind kind : {SyncKind::Ordered, SyncKind::Durable}) {
    auto file = File::open(dir / "data", File::CREATE_TRUNCATE);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("bytes"));
    EXPECT_TRUE(file->sync(kind));
  }
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Without O_NONBLOCK, opening a FIFO for reading would wait until a writer comes.
  auto fifo = File::open(dir / "fifo", File::READ_ONLY | O_NONBLOCK);
  ASSERT_TRUE(fifo) << fifo.error().message();
  auto synced = fifo->sync();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), errno_code(EINVAL));
  auto started = fifo->start_writeback();
  ASSERT_FALSE(started);
  // The write-back fails with ESPIPE where the sync failed with EINVAL, so the code tells which of
  // the two requests was refused.
  EXPECT_EQ(started.error(), errno_code(ESPIPE));
#ifdef __linux__
  auto range = fifo->start_writeback(0, 4096);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), errno_code(ESPIPE));
#endif
}

#ifdef __linux__
// The write-back of a file being written is started once per step of bytes, for what came since the
// last one: a FIFO, which refuses it, shows when it is asked for.
TEST(WriteBehind, StartsTheWriteBackOncePerStepOfBytesWritten) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = File::open(dir / "fifo", File::READ_ONLY | O_NONBLOCK);
  ASSERT_TRUE(fifo);
  constexpr std::size_t STEP = WriteBehind::WRITE_BEHIND_STEP;
  WriteBehind behind;
  struct Case {
    std::size_t size;
    bool asked;
  };
  // The sizes add up across calls: STEP - 1 stays quiet and one more byte reaches the step. The
  // count then starts afresh even though the request failed, or STEP / 2 would ask again. Half a
  // step, half a step less one, and one byte make the next full step. Three steps at once lead to
  // a request, and zero bytes afterwards to none.
  for (const Case c : {Case{STEP - 1, false}, Case{1, true}, Case{STEP / 2, false}, Case{STEP / 2 - 1, false},
                       Case{1, true}, Case{3 * STEP, true}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    auto wrote = behind.wrote(*fifo, c.size);
    // The FIFO refuses every write-back, so an error means that one was asked for and success
    // means that none was.
    EXPECT_EQ(!wrote, c.asked);
    if (!wrote) {
      EXPECT_EQ(wrote.error(), errno_code(ESPIPE));
    }
  }
  TempDir files;
  auto file = File::open(files / "data", File::CREATE_TRUNCATE);
  ASSERT_TRUE(file);
  // The same step is crossed on a regular file, where the request succeeds and must not disturb
  // the content.
  const std::string bytes(STEP + 100, 'b');
  WriteBehind on_file;
  ASSERT_TRUE(file->write_all(bytes));
  EXPECT_TRUE(on_file.wrote(*file, bytes.size()));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file(files / "data"), bytes);
}

// A file written in pieces of odd sizes: what lies the lag behind the started write-back is out of
// the page cache, the newest bytes are still in it, and the file holds every byte written.
TEST(WriteBehind, DropsWrittenOutPagesTheLagBehindAndKeepsTheContent) {
  TempDir dir;
  if (test::held_in_memory(dir.path())) GTEST_SKIP() << "tmpfs keeps every page in memory";
  constexpr uint64_t STEP = WriteBehind::WRITE_BEHIND_STEP;
  constexpr uint64_t LAG = WriteBehind::RECYCLE_LAG;
  // Three steps more than the lag leave something old enough to drop, and the odd 12345 makes the
  // file end in the middle of a step.
  const uint64_t total = LAG + 3 * STEP + 12345;
  std::string bytes(total, '\0');
  // The i * 131 part repeats every 256 bytes, and i / 4096 shifts it by one per page: page 0
  // starts with 0 and page 1 with 1. A page that landed in its neighbour's place would therefore
  // show.
  for (uint64_t i = 0; i < total; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  auto file = File::open(dir / "data", File::CREATE_TRUNCATE);
  ASSERT_TRUE(file);
  WriteBehind behind;
  // The pieces run 1, 8, 57, 400, 2801 and so on, never above 300007, so steps are crossed at
  // uneven positions. The last piece is cut to what remains.
  for (uint64_t at = 0, piece = 1; at < total; piece = piece * 7 % 300007 + 1) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(piece, total - at));
    ASSERT_TRUE(file->write_all(bytes.data() + at, n));
    // The count must follow each write with the same size, because the write-behind knows its
    // place in the file from these calls.
    ASSERT_TRUE(behind.wrote(*file, n));
    at += n;
  }
  // The write-back was last started less than a step before the end; everything the lag before
  // that (cut to 64 KiB) is released, nothing after it.
  constexpr uint64_t CUT = 65536;
  // The end of the range is 2 * STEP + 12345 - CUT, rounded down to a multiple of CUT. Taking off
  // one STEP allows for the latest start of the write-back, and one CUT for the rounding of the
  // release.
  auto old = test::cached_pages(dir / "data", 0, (total - STEP - LAG - CUT) / CUT * CUT);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->resident, 0u) << "of " << old->pages << " pages that were written out";
  // Here the start is rounded up instead, so a 64 KiB block that lies across the edge of the lag
  // is left out of both checks.
  auto newest = test::cached_pages(dir / "data", (total - LAG + CUT - 1) / CUT * CUT, total);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->resident, newest->pages) << "pages within the lag left the cache";
  ASSERT_TRUE(file->close());
  // Comparing inside EXPECT_TRUE keeps the whole content out of the failure message.
  EXPECT_TRUE(read_file(dir / "data") == bytes);
}
#endif

TEST(FileSync, StartsAWriteBackAndSyncsTheWholeFileSystemThroughAnyDescriptorOnIt) {
  TempDir dir;
  auto file = File::open(dir / "data", File::CREATE_TRUNCATE);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("bytes"));
  EXPECT_TRUE(file->start_writeback());
  EXPECT_TRUE(sync_file_system(*file));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file(dir / "data"), "bytes");
  // The descriptor just names the file system to sync, so an opened folder serves as well as a
  // file.
  auto folder = File::open(dir.path(), File::FOLDER);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(sync_file_system(*folder));
#ifdef __linux__
  EXPECT_TRUE(file_system_sync_keeps_names());  // syncfs() commits the journal
#endif
  // A default-constructed File has no descriptor, and that comes back as EBADF rather than as a
  // success with nothing done.
  auto closed = sync_file_system(File());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), errno_code(EBADF));
}

}  // namespace
}  // namespace launcher::platform
