// The platform layer as a LAUNCHER_TEST_SKIP_SYNCS build has it: every sync reports success and
// touches nothing, even where a real one would fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace launcher::platform
