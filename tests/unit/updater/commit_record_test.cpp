/*
 * Checks the record a commit keeps in the staging folder and the syncing of the folders it
 * touched. The text tests pass lists of files through writing and parsing without a disk; the file
 * test writes, looks up and removes a real record, directly and through a link. The sync test
 * derives folders from finished jobs and hands them to the syncing call, before and after one of
 * them disappears. Each test has its own temporary folder or data, so none relies on another.
 */
#include "updater/commit_record.h"

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "updater/commit_sync.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(CommitRecordText, NamesAnyListedPathAndReadsBackTheSame) {
  // Quotes, a line feed, non-ASCII letters and the largest values of both numbers must come back
  // unchanged.
  const std::vector<RecordedFile> files = {
      {"data/maps.mul", 0xDEADBEEF, 1024},
      {"with space/and \"quotes\".dat", 0, 0},
      {"line\nbreak.dat", UINT32_MAX, INT64_MAX},
      {"Türkçe/ığüşöç.txt", 42, 7},
  };
  EXPECT_EQ(parse_commit_record(commit_record_text(files)), files);
  EXPECT_EQ(commit_record_text({{"a.dat", 3735928559u, 3}}),
            R"({"commit":1,"files":[{"crc32":3735928559,"path":"a.dat","size":3}]})");
  EXPECT_EQ(commit_record_text({}), R"({"commit":1,"files":[]})");
  // 0xFF cannot occur in UTF-8, so it is written as U+FFFD (EF BF BD), and the control byte
  // becomes an escape. One odd name must not cost the record its other entries.
  EXPECT_EQ(commit_record_text({{"a\xFF\x01", 1, 2}, {"b", 3, 4}}),
            "{\"commit\":1,\"files\":[{\"crc32\":1,\"path\":\"a\xEF\xBF\xBD\\u0001\",\"size\":2},"
            "{\"crc32\":3,\"path\":\"b\",\"size\":4}]}");
  // A negative size, a number as path, an object in place of the list and a bare array all give an
  // empty list, not an exception.
  EXPECT_TRUE(parse_commit_record(R"({"commit":1,"files":[{"path":"a","crc32":1,"size":-1}]})").empty());
  EXPECT_TRUE(parse_commit_record(R"({"commit":1,"files":[{"path":7,"crc32":1,"size":1}]})").empty());
  EXPECT_TRUE(parse_commit_record(R"({"commit":1,"files":{}})").empty());
  EXPECT_TRUE(parse_commit_record("[]").empty());
}

TEST(CommitRecordFile, IsWrittenInPlaceAndNeverReadThroughALinkedStagingFolder) {
  TempDir dir;
  const fs::path staging = dir / "_update";
  fs::create_directories(staging);
  ASSERT_TRUE(write_commit_record(staging, {{"Data/A.dat", 1, 2}}));
  EXPECT_FALSE(fs::exists(staging / "commit-in-progress.tmp"));
  const UnfinishedCommit found = read_commit_record(staging);
  EXPECT_TRUE(found.found);
  ASSERT_NE(found.find("data/a.dat"), nullptr);  // looked up as the plan de-duplicates names
  EXPECT_EQ(found.find("data/a.dat")->crc32, 1u);
  EXPECT_EQ(found.find("data/b.dat"), nullptr);

  // A staging folder that is a link leads to another folder's files: nothing there is read or removed.
  const fs::path linked = dir / "linked";
  fs::create_directory_symlink(staging, linked);
  EXPECT_FALSE(read_commit_record(linked).found);
  remove_commit_record(linked);
  // The call through the link must have left the real record alone; the next call shows that the
  // direct path does remove it.
  EXPECT_TRUE(fs::exists(staging / COMMIT_RECORD_NAME));
  remove_commit_record(staging);
  EXPECT_FALSE(fs::exists(staging / COMMIT_RECORD_NAME));
  EXPECT_FALSE(read_commit_record(staging).found);
}

// Every folder a commit renamed into or may have created, so each new name is synced in its parent.
TEST(CommitSync, SyncsEveryFolderOnTheWayToACommittedFile) {
  TempDir game;
  const std::vector<FinishedJob> jobs = {{nullptr, {"a.dat", "x/y/z.dat"}, std::nullopt},
                                         {nullptr, {"x/w.dat", "q/r.dat"}, std::nullopt}};
  // "a.dat" lies in the game folder itself and adds nothing, "x/y/z.dat" adds both "x" and "x/y",
  // and the "x" of the second job is merged by the set.
  EXPECT_EQ(committed_folders(jobs, game.path()), (std::set<fs::path>{game / "q", game / "x", game / "x/y"}));
  for (const auto& folder : {"q", "x/y"}) fs::create_directories(game / folder);
  EXPECT_TRUE(sync_committed_folders(committed_folders(jobs, game.path()), game.path()));
  // The jobs still name "q", so syncing a folder that is gone has to be reported as failure.
  fs::remove_all(game / "q");
  EXPECT_FALSE(sync_committed_folders(committed_folders(jobs, game.path()), game.path()));

  // Enough folders for several threads; one failing sync among them is still reported.
  std::set<fs::path> many;
  for (int i = 0; i < 40; ++i) {
    many.insert(game / ("d" + std::to_string(i)));
    fs::create_directories(game / ("d" + std::to_string(i)));
  }
  EXPECT_TRUE(sync_committed_folders(many, game.path()));
  fs::remove(game / "d37");
  EXPECT_FALSE(sync_committed_folders(many, game.path()));
}

}  // namespace
}  // namespace launcher
