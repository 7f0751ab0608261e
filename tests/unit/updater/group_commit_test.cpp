#include "updater/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "page_cache.h"
#include "temp_dir.h"
#include "updater/staging.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Jobs whose files are extracted into their job folders, each with its part file beside them.
struct Batch {
  TempDir game;
  std::deque<DownloadJob> jobs;  // stable addresses
  std::vector<std::string> failures;
  std::vector<std::string> sealed;  // names, in the order reported
  std::mutex mutex;
  std::condition_variable reported;
  std::stop_source session;

  DownloadJob& job(const std::string& name) {
    DownloadJob& j = jobs.emplace_back();
    j.name = name;
    j.relative_path = name;
    j.job_dir = game / "_update" / name;
    j.part_path = game / "_update" / (name + ".zip.part");
    j.total_bytes = 100;
    write_file(j.part_path, std::string(100, 'p'));
    write_file(j.job_dir / name, "data of " + name);
    return j;
  }
  static FinishedJob finished(const DownloadJob& j) { return FinishedJob{&j, {j.relative_path}, std::nullopt}; }

  GroupCommit::Sealed recorder() {
    return [this](DownloadJob& j, Result<FinishedJob, JobError> result) {
      std::lock_guard lock(mutex);
      if (result) {
        EXPECT_EQ(result->job, &j);
        sealed.push_back(j.name);
      } else {
        failures.push_back(j.name + ": " + result.error().file().message);
      }
      reported.notify_all();
    };
  }
  // Waits (a generous while, for a slow machine) until `count` jobs were sealed.
  bool wait_sealed(std::size_t count) {
    std::unique_lock lock(mutex);
    return reported.wait_for(lock, std::chrono::seconds(30), [&] { return sealed.size() >= count; });
  }
  bool marked(const DownloadJob& j) const { return fs::exists(j.job_dir / COMPLETE_MARKER_NAME); }
};

TEST(GroupCommit, MarkersComeOnlyAfterTheBatchIsSyncedAndPartFilesGoAfterTheMarkers) {
  Batch b;
  DownloadJob& one = b.job("one.dat");
  DownloadJob& two = b.job("two.dat");
  std::vector<std::string> seen_at_sync;  // what each sync found on the disk
  auto sync = [&]() -> Result<void, std::error_code> {
    seen_at_sync.push_back(std::string(b.marked(one) ? "marker" : "-") + (fs::exists(one.part_path) ? "+part" : ""));
    return {};
  };
  GroupCommit group(b.game.path(), b.session.get_token(), b.recorder(), GroupBounds{}, sync);
  group.add(one, Batch::finished(one));
  group.add(two, Batch::finished(two));
  EXPECT_TRUE(b.sealed.empty());  // below the bounds: waits for the queue to run dry
  EXPECT_FALSE(b.marked(one));
  group.seal_when_idle();

  EXPECT_EQ(seen_at_sync, (std::vector<std::string>{"-+part"}));
  EXPECT_EQ(b.sealed, (std::vector<std::string>{"one.dat", "two.dat"}));
  EXPECT_TRUE(b.failures.empty());
  for (const DownloadJob* j : {&one, &two}) {
    EXPECT_EQ(read_file(j->job_dir / COMPLETE_MARKER_NAME), j->name + "\r\n");
    EXPECT_FALSE(fs::exists(j->job_dir / ".complete.tmp"));
    EXPECT_FALSE(fs::exists(j->part_path));
    EXPECT_EQ(read_file(j->job_dir / j->name), "data of " + j->name);
  }
  group.finish();
  EXPECT_EQ(seen_at_sync.size(), 1u);  // nothing left to seal
}

// A job staged in its shard is synced where it waits and sealed by its rename, beside jobs with folders.
TEST(GroupCommit, AJobStagedInItsShardIsSyncedThereAndSealedByItsRename) {
  Batch b;
  DownloadJob& folder = b.job("folder.dat");
  DownloadJob& shard = b.jobs.emplace_back();
  shard.name = shard.relative_path = "shard.dat";
  shard.job_dir = b.game / "_update" / "shard";
  shard.part_path = b.game / "_update" / "shard.zip.part";
  shard.staged_in_shard = true;
  write_file(shard.part_path, "package");
  write_file(shard_file_of(shard.job_dir), "data of shard.dat");
  DownloadJob& lost = b.jobs.emplace_back(shard);  // its file went missing before the seal
  lost.name = lost.relative_path = "lost.dat";
  lost.job_dir = b.game / "_update" / "lost";

  GroupCommit group(b.game.path(), b.session.get_token(), b.recorder());
  group.add(folder, Batch::finished(folder));
  group.add(shard, Batch::finished(shard));
  group.finish();
  EXPECT_EQ(b.sealed, (std::vector<std::string>{"folder.dat", "shard.dat"}));
  EXPECT_EQ(read_file(sealed_file_of(shard.job_dir)), "data of shard.dat");
  EXPECT_FALSE(fs::exists(shard_file_of(shard.job_dir)));
  EXPECT_FALSE(fs::exists(shard.job_dir));
  EXPECT_FALSE(fs::exists(shard.part_path));
  EXPECT_TRUE(b.marked(folder));

  // The batch's sync does not find every file: nothing of it is sealed.
  Batch c;
  DownloadJob& kept = c.job("kept.dat");
  GroupCommit failing(c.game.path(), c.session.get_token(), c.recorder());
  failing.add(kept, Batch::finished(kept));
  failing.add(lost, Batch::finished(lost));
  failing.finish();
  EXPECT_TRUE(c.sealed.empty());
  EXPECT_EQ(c.failures.size(), 2u);
  EXPECT_FALSE(c.marked(kept));
  EXPECT_FALSE(fs::exists(sealed_file_of(lost.job_dir)));
}

TEST(GroupCommit, ABatchWhoseSyncFailsGetsNoMarkerKeepsItsPartFilesAndFails) {
  Batch b;
  DownloadJob& one = b.job("one.dat");
  int syncs = 0;
  auto failing = [&]() -> Result<void, std::error_code> {
    ++syncs;
    return unexpected(std::error_code(EIO, std::generic_category()));
  };
  GroupCommit group(b.game.path(), b.session.get_token(), b.recorder(), GroupBounds{}, failing);
  group.add(one, Batch::finished(one));
  group.finish();
  EXPECT_EQ(syncs, 1);
  EXPECT_TRUE(b.sealed.empty());
  ASSERT_EQ(b.failures.size(), 1u);
  EXPECT_EQ(b.failures[0], "one.dat: " + io_message(std::error_code(EIO, std::generic_category())));
  EXPECT_FALSE(b.marked(one));
  EXPECT_TRUE(fs::exists(one.part_path));
}

TEST(GroupCommit, AfterTheSessionStopsUnsealedJobsKeepNoMarkerAndTheirPartFiles) {
  Batch b;
  DownloadJob& one = b.job("one.dat");
  int syncs = 0;
  auto sync = [&]() -> Result<void, std::error_code> {
    ++syncs;
    return {};
  };
  GroupCommit group(b.game.path(), b.session.get_token(), b.recorder(), GroupBounds{1, 1}, sync);
  b.session.request_stop();
  group.add(one, Batch::finished(one));  // past both bounds, but stopped
  group.seal_when_idle();
  group.finish();
  EXPECT_EQ(syncs, 0);
  EXPECT_TRUE(b.sealed.empty());
  EXPECT_TRUE(b.failures.empty());
  EXPECT_FALSE(b.marked(one));
  EXPECT_TRUE(fs::exists(one.part_path));
}

TEST(GroupCommit, ABatchPastABoundIsSealedAtOnceByTheThreadThatFilledIt) {
  for (const GroupBounds bounds : {GroupBounds{2, UINT64_MAX}, GroupBounds{100, 150}}) {
    Batch b;
    GroupCommit group(b.game.path(), b.session.get_token(), b.recorder(), bounds,
                      []() -> Result<void, std::error_code> { return {}; });
    DownloadJob& one = b.job("one.dat");
    DownloadJob& two = b.job("two.dat");
    DownloadJob& three = b.job("three.dat");
    group.add(one, Batch::finished(one));
    EXPECT_TRUE(b.sealed.empty());
    group.add(two, Batch::finished(two));  // 2 jobs, 200 part-file bytes
    EXPECT_EQ(b.sealed, (std::vector<std::string>{"one.dat", "two.dat"}));
    EXPECT_FALSE(fs::exists(two.part_path));
    group.add(three, Batch::finished(three));
    EXPECT_FALSE(b.marked(three));
    group.finish();
    EXPECT_TRUE(b.marked(three));
    EXPECT_EQ(b.sealed.size(), 3u);
  }
}

// While the unpacking threads stay busy (no idle seal), a batch past a busy bound is sealed by the
// group's own thread; below the bounds, or after a stop, it waits.
TEST(GroupCommit, ABatchPastABusyBoundIsSealedByTheGroupsOwnThread) {
  for (const GroupBounds bounds :
       {GroupBounds{1024, UINT64_MAX, 2, UINT64_MAX}, GroupBounds{1024, UINT64_MAX, 100, 150}}) {
    Batch b;
    GroupCommit group(b.game.path(), b.session.get_token(), b.recorder(), bounds);
    DownloadJob& one = b.job("one.dat");
    DownloadJob& two = b.job("two.dat");
    group.add(one, Batch::finished(one));
    group.add(two, Batch::finished(two));  // 2 jobs, 200 part-file bytes
    ASSERT_TRUE(b.wait_sealed(2));
    {
      std::lock_guard lock(b.mutex);
      EXPECT_EQ(b.sealed, (std::vector<std::string>{"one.dat", "two.dat"}));
      EXPECT_TRUE(b.failures.empty());
    }
    for (const DownloadJob* j : {&one, &two}) {
      EXPECT_TRUE(b.marked(*j));
      EXPECT_FALSE(fs::exists(j->part_path));
    }
    DownloadJob& three = b.job("three.dat");
    group.add(three, Batch::finished(three));  // below both busy bounds again
    EXPECT_FALSE(b.marked(three));
    group.finish();
    EXPECT_TRUE(b.marked(three));
  }

  Batch stopped;
  GroupCommit group(stopped.game.path(), stopped.session.get_token(), stopped.recorder(),
                    GroupBounds{1024, UINT64_MAX, 1, UINT64_MAX});
  stopped.session.request_stop();
  DownloadJob& one = stopped.job("one.dat");
  group.add(one, Batch::finished(one));
  group.finish();
  EXPECT_TRUE(stopped.sealed.empty());
  EXPECT_FALSE(stopped.marked(one));
  EXPECT_TRUE(fs::exists(one.part_path));
}

// While one seal waits for the disk, jobs finishing meanwhile gather for the next: an idle thread
// goes back to work instead of syncing again.
TEST(GroupCommit, AnIdleThreadLeavesTheNextBatchWhileASealIsUnderWay) {
  Batch b;
  std::atomic<int> syncs{0};
  std::atomic<bool> release{false};
  auto slow = [&]() -> Result<void, std::error_code> {
    ++syncs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  };
  GroupCommit group(b.game.path(), b.session.get_token(), b.recorder(), GroupBounds{}, slow);
  DownloadJob& one = b.job("one.dat");
  DownloadJob& two = b.job("two.dat");
  group.add(one, Batch::finished(one));
  std::thread sealer([&] { group.seal_when_idle(); });
  while (syncs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  group.add(two, Batch::finished(two));
  group.seal_when_idle();  // returns at once: one seal is under way
  EXPECT_FALSE(b.marked(two));
  release = true;
  sealer.join();
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_FALSE(b.marked(two));
  group.finish();
  EXPECT_EQ(syncs.load(), 2);
  EXPECT_EQ(b.sealed, (std::vector<std::string>{"one.dat", "two.dat"}));
}

// The real syncs, on a real folder, file by file for a few files and for many (whose markers are
// then written on several threads). A job whose marker cannot be written fails alone and keeps its
// part file; the others are reported in the batch's order. A file gone before the seal fails its
// batch, which then writes no marker.
TEST(GroupCommit, SealsBatchesOfAnySizeFileByFile) {
  for (const std::size_t count : {std::size_t{2}, std::size_t{300}}) {
    SCOPED_TRACE(count);
    Batch b;
    std::vector<std::string> expected;
    const std::string unmarkable = "f" + std::to_string(count / 2) + ".dat";
    {
      GroupCommit group(b.game.path(), b.session.get_token(), b.recorder());
      for (std::size_t i = 0; i < count; ++i) {
        DownloadJob& j = b.job("f" + std::to_string(i) + ".dat");
        if (j.name == unmarkable) {
          fs::create_directory(j.job_dir / (std::string(COMPLETE_MARKER_NAME) + ".tmp"));
        } else {
          expected.push_back(j.name);
        }
        group.add(j, Batch::finished(j));
      }
    }  // finished on the way out
    EXPECT_EQ(b.sealed, expected);
    ASSERT_EQ(b.failures.size(), 1u);
    EXPECT_TRUE(b.failures[0].starts_with(unmarkable + ": ")) << b.failures[0];
    for (const DownloadJob& j : b.jobs) {
      const bool failed = j.name == unmarkable;
      EXPECT_EQ(b.marked(j), !failed) << j.name;
      EXPECT_EQ(fs::exists(j.part_path), failed) << j.name;
    }
  }

  Batch vanished;
  DownloadJob& kept = vanished.job("kept.dat");
  DownloadJob& lost = vanished.job("lost.dat");
  fs::remove(lost.job_dir / lost.name);
  GroupCommit group(vanished.game.path(), vanished.session.get_token(), vanished.recorder());
  group.add(kept, Batch::finished(kept));
  group.add(lost, Batch::finished(lost));
  group.finish();
  EXPECT_EQ(vanished.failures.size(), 2u);
  EXPECT_FALSE(vanished.marked(kept));
  EXPECT_TRUE(fs::exists(kept.part_path));

  Batch gone;
  DownloadJob& missing = gone.job("missing.dat");
  GroupCommit without_folder(gone.game / "missing", gone.session.get_token(), gone.recorder());
  without_folder.add(missing, Batch::finished(missing));
  without_folder.finish();
  ASSERT_EQ(gone.failures.size(), 1u);
  EXPECT_FALSE(gone.marked(missing));
}

// A seal while the run goes on drops the synced files' pages from the page cache, for the writes
// still to come to reuse; the run's last seal leaves them.
TEST(GroupCommit, SealsDuringTheRunDropTheSyncedFilesFromThePageCache) {
  Batch b;
  if (test::held_in_memory(b.game.path())) GTEST_SKIP() << "the page cache holds every page of this folder";
  constexpr std::size_t SIZE = 256 * 1024;
  DownloadJob& during = b.job("during.dat");
  DownloadJob& last = b.job("last.dat");
  for (const DownloadJob* j : {&during, &last}) write_file(j->job_dir / j->name, std::string(SIZE, 'd'));
  const auto resident = [](const DownloadJob& j) {
    auto pages = test::cached_pages(j.job_dir / j.name, 0, SIZE);
    return pages ? pages->resident : std::size_t{0};
  };
  ASSERT_GT(resident(during), 0u);

  GroupCommit group(b.game.path(), b.session.get_token(), b.recorder());
  group.add(during, Batch::finished(during));
  group.seal_when_idle();
  ASSERT_EQ(b.sealed, (std::vector<std::string>{"during.dat"}));
  EXPECT_EQ(resident(during), 0u);
  EXPECT_EQ(read_file(during.job_dir / during.name), std::string(SIZE, 'd'));  // from the disk

  group.add(last, Batch::finished(last));
  group.finish();
  ASSERT_EQ(b.sealed, (std::vector<std::string>{"during.dat", "last.dat"}));
  EXPECT_GT(resident(last), 0u);
}

}  // namespace
}  // namespace launcher
