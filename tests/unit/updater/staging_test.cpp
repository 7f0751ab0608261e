/*
 * Exercises the staging folder on real temporary folders, from single helpers up to whole
 * cleanups. Jobs own entries in shard folders named after the first digit of their staging name;
 * cleaning compares what lies there with the plan, moves entries of the flat layout into their
 * shards and deletes the rest, while "_old" and the commit record have rules of their own. Many
 * tests plant symbolic links to a second temporary folder and then look there, since a cleanup
 * that followed a link would destroy files outside the game.
 */
#include "updater/staging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// In octal, 0440 becomes 0662: all three write bits are added and the read bits stay. 0420 already
// has one write bit, the group's, and is left as it is even though the owner cannot write.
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
  // A missing file counts as success, so callers need not look for it first.
  EXPECT_TRUE(make_writable(dir / "nothing_here").has_value());
}

// A chmod through the link would turn the target's 0400 into 0622. The call still succeeds, as
// there is nothing to do for a link.
TEST(MakeWritable, LeavesALinksTargetAlone) {
  TempDir dir;
  write_file(dir / "target", "x");
  fs::permissions(dir / "target", fs::perms::owner_read);
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(make_writable(dir / "link").has_value());
  EXPECT_EQ(fs::status(dir / "target").permissions(), fs::perms::owner_read);
}

// Four starting points must all end as a real folder: a link to a folder, a plain file, a folder
// with content, and a path whose parent is missing too.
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
    // symlink_status does not follow links, so a link left in place would show as a link here and
    // not pass for the folder it points to.
    EXPECT_EQ(fs::symlink_status(dir / name).type(), fs::file_type::directory);
  }
  EXPECT_TRUE(fs::exists(dir / "real/inside"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// Each thread writes its file as soon as it has the folder. If another thread then took that
// folder for something to replace, the file would be lost, which the last loop would notice. The
// rounds repeat the race, as a single one may happen to go well.
TEST(EnsureOwnFolder, ThreadsMakingTheSameFolderAtOnceAllGetItAndKeepTheirFiles) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const fs::path shard = dir / "_update" / "3";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop changes it while the threads run;
      // the rest is shared by reference and outlives them through the join below.
      threads.emplace_back([&, t] {
        if (!ensure_own_folder(shard)) ++failures;
        write_file(shard / std::to_string(t), "part");
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(fs::exists(shard / std::to_string(t))) << t;
  }
}

// The link is tried at both levels: first "_old" itself, then the staging folder, through which
// "_old" would be a real folder with a file to lose.
TEST(ClearOldFiles, NeverEmptiesAFolderThroughALink) {
  TempDir game;
  TempDir outside;
  write_file(outside / "_old/precious", "x");
  write_file(outside / "precious", "x");
  fs::create_directories(game / "_update");
  fs::create_directory_symlink(outside / "_old", game / "_update/_old");
  clear_old_files(game / "_update");
  EXPECT_TRUE(fs::exists(outside / "_old/precious"));
  // symlink_status looks at the link itself, so even a dangling one would be found.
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
  // Once emptied, the folder goes as well; the next write_file makes it anew.
  EXPECT_FALSE(fs::exists(old_dir));

  write_file(old_dir / "f", "x");
  write_file(old_dir / "sub/kept", "x");
  clear_old_files(game / "_update");
  EXPECT_FALSE(fs::exists(old_dir / "f"));
  // A subfolder is neither entered nor removed, so "_old" has to stay too.
  EXPECT_TRUE(fs::exists(old_dir / "sub/kept"));

  TempDir empty;
  clear_old_files(empty / "_update");  // nothing to list: nothing happens
  EXPECT_FALSE(fs::exists(empty / "_update"));
}

// Every path below the folder, sorted by byte value because directory order is unspecified:
// capitals come before "_", and "_" before small letters. Links to folders are not entered, but
// fs::relative resolves them, so a link would be listed under its target's path.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(e.path(), folder).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Cleaning matches entries to jobs by staging name, so the other fields can stay at their
// defaults.
DownloadJob planned(std::string staging_name) {
  DownloadJob job;
  job.staging_name = std::move(staging_name);
  return job;
}

// The shard is the first digit in lower case, while the job folder and the part file keep the
// whole name. "_old" and the empty name have no such digit and fall back to "0".
TEST(StagingPaths, JobsAreSpreadOverShardsByTheFirstDigit) {
  const fs::path staging = "/g/_update";
  EXPECT_EQ(job_dir_of(staging, "3f00aa0011223344"), staging / "3" / "3f00aa0011223344");
  EXPECT_EQ(part_path_of(staging, "c0ffee0011223344"), staging / "c" / "c0ffee0011223344.zip.part");
  EXPECT_EQ(staging_shard_of("C0FFEE"), "c");
  EXPECT_EQ(staging_shard_of("_old"), "0");  // never a name of the staging folder's own entries
  EXPECT_EQ(staging_shard_of(""), "0");
}

// Each entry stands for one rule: its place, its kind and whether its name is planned decide if it
// stays, moves or goes. The contents differ wherever two copies could be confused.
TEST(CleanStaging, KeepsWhatPlannedJobsOwnMovesAnOlderLayoutIntoItsShardAndRemovesTheRest) {
  TempDir game;
  TempDir outside;
  const fs::path staging = game / "_update";
  write_file(staging / "a" / "a000000000000001.zip.part", "kept part");    // planned, in place
  write_file(staging / "a" / "a000000000000001.zip.segments", "record");   // its chunk record
  write_file(staging / "a" / "a0000000000000ff.zip.segments", "record");   // a record not planned
  write_file(staging / "a" / "a000000000000001.sealed", "sealed file");    // planned: a one-file package
  write_file(staging / "b" / "b000000000000003.file", "unsealed file");    // planned, not sealed yet
  write_file(staging / "a" / "a0000000000000ff.sealed", "old version");    // not planned
  write_file(staging / "c000000000000004.sealed", "outside a shard");      // no layout had it there
  write_file(staging / "b000000000000003.zip.segments", "record");         // a record outside a shard
  write_file(staging / "a" / "A000000000000002" / ".complete", "x\r\n");   // planned, other letter case
  write_file(staging / "b000000000000003.zip.part", "older layout part");  // planned, moved
  write_file(staging / "c000000000000004" / ".complete", "m.dat\r\n");     // planned, moved
  write_file(staging / "c000000000000004" / "m.dat", "staged");
  write_file(staging / "d000000000000005.zip.part", "older copy");  // planned, but its shard has one
  write_file(staging / "d" / "d000000000000005.zip.part", "newer copy");
  write_file(staging / "a" / "a0000000000000ff.zip.part", "an older version");    // not planned
  write_file(staging / "a" / "a0000000000000fe" / "x", "x");                      // not planned
  write_file(staging / "a" / "b000000000000006.zip.part", "in the wrong shard");  // planned elsewhere
  write_file(staging / "a" / "stray.txt", "x");
  write_file(staging / "stray.txt", "x");
  write_file(staging / "commit-in-progress", "record");
  write_file(staging / "_old" / "client", "x");
  write_file(outside / "keep.dat", "outside");
  fs::create_directories(outside / "shard");
  write_file(outside / "shard" / "e000000000000007.zip.part", "outside");
  fs::create_symlink(outside / "keep.dat", staging / "e000000000000008.zip.part");      // a link at a planned name
  fs::create_symlink(outside / "keep.dat", staging / "a" / "A000000000000002.sealed");  // and at a sealed name
  fs::create_directory_symlink(outside / "shard", staging / "e");                       // a link for a shard

  // Eight jobs are planned but five come back. b000000000000006 has only a part file in the wrong
  // shard, e000000000000007 lies behind a linked shard, and e000000000000008 is itself a link, so
  // none of the three has anything usable staged.
  const auto kept =
      clean_staging({planned("a000000000000001"), planned("a000000000000002"), planned("b000000000000003"),
                     planned("c000000000000004"), planned("d000000000000005"), planned("b000000000000006"),
                     planned("e000000000000007"), planned("e000000000000008")},
                    staging);

  // The jobs whose staged entries stayed, so the progress count looks up only those.
  EXPECT_EQ(kept, (std::set<std::string>{"a000000000000001", "a000000000000002", "b000000000000003", "c000000000000004",
                                         "d000000000000005"}));

  // The whole tree is compared, so a leftover fails the test as surely as a loss. The folder
  // planned as "a000000000000002" keeps its capital A on disk, though the returned set has the
  // planned spelling. The part file of b000000000000003 was moved, but the chunk record beside it
  // was dropped.
  EXPECT_EQ(
      entries_of(staging),
      (std::vector<std::string>{
          "_old", "_old/client", "a", "a/A000000000000002", "a/A000000000000002/.complete", "a/a000000000000001.sealed",
          "a/a000000000000001.zip.part", "a/a000000000000001.zip.segments", "b", "b/b000000000000003.file",
          "b/b000000000000003.zip.part", "c", "c/c000000000000004", "c/c000000000000004/.complete",
          "c/c000000000000004/m.dat", "commit-in-progress", "d", "d/d000000000000005.zip.part"}));
  EXPECT_EQ(read_file(staging / "b" / "b000000000000003.zip.part"), "older layout part");
  EXPECT_EQ(read_file(staging / "c" / "c000000000000004" / "m.dat"), "staged");
  // The copy already in the shard wins; moving the flat one over it would have left "older copy".
  EXPECT_EQ(read_file(staging / "d" / "d000000000000005.zip.part"), "newer copy");
  EXPECT_EQ(read_file(outside / "keep.dat"), "outside");  // links are removed, never followed
  EXPECT_EQ(read_file(outside / "shard" / "e000000000000007.zip.part"), "outside");
}

// With no jobs planned, everything staged goes in both layouts. Shard "1" stays as an empty
// folder, and no shard "2" is made for the flat part file.
TEST(CleanStaging, EmptyPlanLeavesOnlyTheOldFolderAndEmptiedShardsGoWithTheStagingFolder) {
  TempDir game;
  const fs::path staging = game / "_update";
  write_file(staging / "1" / "1000000000000000.zip.part", "p");
  write_file(staging / "1" / "1000000000000000" / ".complete", "x\r\n");
  write_file(staging / "2000000000000000.zip.part", "p");
  write_file(staging / "_old" / "keep", "k");
  clean_staging({}, staging);
  EXPECT_EQ(entries_of(staging), (std::vector<std::string>{"1", "_old", "_old/keep"}));
  EXPECT_EQ(clean_staging({}, game / "missing"), std::set<std::string>{});  // nothing there holds nothing

  // Empty shards are removed even when the staging folder itself has to stay.
  remove_staging_if_empty(staging);  // "_old" still holds a file
  EXPECT_EQ(entries_of(staging), (std::vector<std::string>{"_old", "_old/keep"}));
  fs::remove_all(staging / "_old");
  remove_staging_if_empty(staging);
  EXPECT_FALSE(fs::exists(staging));
}

// Nothing is planned any more, so shards go with their content, whether that is a job folder, a
// loose file or nothing. The link at a shard's name is neither followed nor removed.
TEST(ClearStagingAfterCommit, RemovesWhatNoJobOwnsAnyMoreAndKeepsTheOldFolderAndTheRecord) {
  TempDir game;
  TempDir outside;
  const fs::path staging = game / "_update";
  write_file(staging / "1" / "1000000000000000" / "a.dat", "an earlier attempt's job folder");
  write_file(staging / "2" / "2000000000000000.file", "a failed unpacking's file");
  write_file(staging / "_old" / "keep", "k");
  write_file(staging / "commit-in-progress", "record");
  write_file(outside / "keep.dat", "outside");
  fs::create_directory_symlink(outside.path(), staging / "3");  // never listed through
  fs::create_directories(staging / "4");
  clear_staging_after_commit(staging);
  EXPECT_EQ(read_file(outside / "keep.dat"), "outside");
  EXPECT_TRUE(fs::is_symlink(staging / "3"));
  // Takes away only the link, which entries_of would otherwise list under the path of its target.
  fs::remove(staging / "3");
  EXPECT_EQ(entries_of(staging), (std::vector<std::string>{"_old", "_old/keep", "commit-in-progress"}));

  // With "_old" and the record gone nothing holds the staging folder, so the same call now removes
  // it too.
  fs::remove_all(staging / "_old");
  fs::remove(staging / "commit-in-progress");
  clear_staging_after_commit(staging);
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace launcher
