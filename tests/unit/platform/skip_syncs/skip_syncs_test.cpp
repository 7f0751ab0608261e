// The platform layer as a LAUNCHER_TEST_SKIP_SYNCS build has it: every sync reports success and
// touches nothing, even where a real one would fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "page_cache.h"
#include "platform/file.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

TEST(SkippedSyncs, EverySyncSucceedsWithoutTouchingAnything) {
  ASSERT_TRUE(syncs_skipped());
  std::string pattern = (fs::temp_directory_path() / "skip-syncs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    // The real layer fails this sync (EINVAL): here it is not even tried.
    auto fifo = File::open(dir / "fifo", File::READ_ONLY | O_NONBLOCK);
    ASSERT_TRUE(fifo);
    EXPECT_TRUE(fifo->sync(SyncKind::Ordered));
    EXPECT_TRUE(fifo->sync(SyncKind::Durable));
    EXPECT_TRUE(fifo->start_writeback());
    EXPECT_TRUE(fifo->start_writeback(0, 4096));
    WriteBehind behind;
    EXPECT_TRUE(behind.wrote(*fifo, WriteBehind::WRITE_BEHIND_STEP));
  }
  EXPECT_TRUE(sync_file_system(File()));
  // Not even opened: a folder that is not there syncs too.
  EXPECT_TRUE(sync_folder(dir / "missing"));
  EXPECT_TRUE(sync_folder(dir / "fifo", SyncKind::Ordered));
  // Writes still happen; only their syncs are left out.
  ASSERT_TRUE(write_file_atomically(dir / "cache", "content"));
  auto read = read_whole_file(dir / "cache", 64);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "content");
  fs::remove_all(dir);
}

// A run without syncs writes nothing to the disk of its own accord: the write-behind neither
// starts a write-back nor drops a page from the cache.
TEST(SkippedSyncs, WriteBehindLeavesEveryPageInTheCache) {
  std::string pattern = (fs::temp_directory_path() / "skip-syncs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  if (test::held_in_memory(dir)) {
    fs::remove_all(dir);
    GTEST_SKIP() << "tmpfs keeps every page in memory";
  }
  const std::string piece(1 << 20, 'w');
  const uint64_t total = WriteBehind::RECYCLE_LAG + 2 * WriteBehind::WRITE_BEHIND_STEP;
  {
    auto file = File::open(dir / "data", File::CREATE_TRUNCATE);
    ASSERT_TRUE(file);
    WriteBehind behind;
    for (uint64_t at = 0; at < total; at += piece.size()) {
      ASSERT_TRUE(file->write_all(piece));
      ASSERT_TRUE(behind.wrote(*file, piece.size()));
    }
    EXPECT_TRUE(file->release_cached(0, total));
  }
  auto cached = test::cached_pages(dir / "data", 0, total);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->resident, cached->pages);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace launcher::platform
