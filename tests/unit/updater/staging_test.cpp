#include "updater/staging.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(MakeWritable, AddsWriteBitsOnlyWhenNoneIsSet) {
  TempDir dir;
  write_file(dir / "ro", "x");
  write_file(dir / "group_only", "x");
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(dir / "group_only", fs::perms::owner_read | fs::perms::group_write);

  ASSERT_TRUE(make_writable(dir / "ro").has_value());
  EXPECT_EQ(fs::status(dir / "ro").permissions(), fs::perms::owner_read | fs::perms::group_read |
                                                      fs::perms::owner_write | fs::perms::group_write |
                                                      fs::perms::others_write);
  ASSERT_TRUE(make_writable(dir / "group_only").has_value());
  EXPECT_EQ(fs::status(dir / "group_only").permissions(), fs::perms::owner_read | fs::perms::group_write);
  EXPECT_TRUE(make_writable(dir / "nothing_here").has_value());
}

TEST(MakeWritable, LeavesALinksTargetAlone) {
  TempDir dir;
  write_file(dir / "target", "x");
  fs::permissions(dir / "target", fs::perms::owner_read);
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(make_writable(dir / "link").has_value());
  EXPECT_EQ(fs::status(dir / "target").permissions(), fs::perms::owner_read);
}

TEST(EnsureOwnFolder, ReplacesLinksAndFilesAndKeepsAFolder) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "keep", "x");
  fs::create_directory_symlink(outside.path(), dir / "linked");
  write_file(dir / "plain", "x");
  write_file(dir / "real/inside", "x");
  for (const char* name : {"linked", "plain", "real", "new/deeper"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ensure_own_folder(dir / name).has_value());
    EXPECT_EQ(fs::symlink_status(dir / name).type(), fs::file_type::directory);
  }
  EXPECT_TRUE(fs::exists(dir / "real/inside"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(ClearOldFiles, NeverEmptiesAFolderThroughALink) {
  TempDir game;
  TempDir outside;
  write_file(outside / "_old/precious", "x");
  write_file(outside / "precious", "x");
  fs::create_directories(game / "_update");
  fs::create_directory_symlink(outside / "_old", game / "_update/_old");
  clear_old_files(game / "_update");
  EXPECT_TRUE(fs::exists(outside / "_old/precious"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game / "_update/_old"))) << "the link itself is removed";

  fs::remove_all(game / "_update");
  fs::create_directory_symlink(outside.path(), game / "_update");
  clear_old_files(game / "_update");
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(outside / "_old/precious"));
}

TEST(ClearOldFiles, RemovesFilesEvenReadOnlyAndKeepsFolders) {
  TempDir game;
  const fs::path old_dir = game / "_update/_old";
  write_file(old_dir / "client.old", "x");
  write_file(old_dir / "locked", "x");
  fs::permissions(old_dir / "locked", fs::perms::owner_read);
  clear_old_files(game / "_update");
  EXPECT_FALSE(fs::exists(old_dir));

  write_file(old_dir / "f", "x");
  write_file(old_dir / "sub/kept", "x");
  clear_old_files(game / "_update");
  EXPECT_FALSE(fs::exists(old_dir / "f"));
  EXPECT_TRUE(fs::exists(old_dir / "sub/kept"));

  TempDir empty;
  clear_old_files(empty / "_update");  // nothing to list: nothing happens
  EXPECT_FALSE(fs::exists(empty / "_update"));
}

TEST(CleanStaging, KeepsOnlyWhatPlannedJobsOwnAndTheOldFolder) {
  TempDir game;
  const fs::path staging = game / "_update";
  write_file(staging / "a.dat.2.zip.part", "p");           // planned, same key
  write_file(staging / "A.DAT.2/.complete", "a.dat\r\n");  // planned key in other letter case
  write_file(staging / "Ölçü.1.zip.part", "p");            // planned, non-ASCII key in other case
  write_file(staging / "a.dat.1.zip.part", "p");           // an older version
  write_file(staging / "a.dat.2.zip.segments", "r");       // the planned part file's chunk record
  write_file(staging / "a.dat.1.zip.segments", "r");       // the older version's
  write_file(staging / "a.dat.1/a.dat", "x");
  write_file(staging / "gone.7/x", "x");
  write_file(staging / "stray.txt", "x");
  write_file(staging / "a.dat.2.zip", "x");  // not a part file
  write_file(staging / "_old/client", "x");
  fs::create_directories(staging / "_old/sub");

  DownloadJob a;
  a.staging_name = "a.dat.2";
  DownloadJob b;
  b.staging_name = "ölçü.1";
  clean_staging({a, b}, staging);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(staging)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"A.DAT.2", "_old", "a.dat.2.zip.part", "a.dat.2.zip.segments",
                                            "Ölçü.1.zip.part"}));
  EXPECT_TRUE(fs::exists(staging / "_old/client"));
}

TEST(CleanStaging, EmptyPlanLeavesOnlyTheOldFolder) {
  TempDir game;
  const fs::path staging = game / "_update";
  write_file(staging / "x.1.zip.part", "p");
  write_file(staging / "x.1/.complete", "x\r\n");
  write_file(staging / "_old/keep", "k");
  clean_staging({}, staging);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(staging)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"_old"}));
  clean_staging({}, game / "missing");  // cannot be listed: skipped
}

}  // namespace
}  // namespace launcher
