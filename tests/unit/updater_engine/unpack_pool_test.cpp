#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "updater/pools.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// Polls until the condition holds or a generous bound passes; the tests assert the condition, not the time.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the work function saw: each job by the thread that worked on it.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<const DownloadJob*, std::thread::id>> jobs;
  void add(const DownloadJob& job) {
    std::lock_guard lock(mutex);
    jobs.emplace_back(&job, std::this_thread::get_id());
  }
  std::vector<std::pair<const DownloadJob*, std::thread::id>> copy() {
    std::lock_guard lock(mutex);
    return jobs;
  }
};

TEST(UnpackPool, WorksEveryHandedOverJobOnceOnItsOwnThreads) {
  std::vector<DownloadJob> jobs(200);
  Seen seen;
  std::stop_source stop;
  UnpackPool pool(
      4, [&](DownloadJob& job) { seen.add(job); }, stop.get_token());
  // Several download workers hand over at once, more jobs than the queue holds.
  std::vector<std::thread> downloaders;
  for (int d = 0; d < 3; ++d) {
    downloaders.emplace_back([&, d] {
      for (std::size_t i = d; i < jobs.size(); i += 3) EXPECT_TRUE(pool.hand_over(jobs[i]));
    });
  }
  for (auto& t : downloaders) t.join();
  pool.finish();

  const auto worked = seen.copy();
  std::set<const DownloadJob*> distinct;
  for (const auto& [job, thread] : worked) {
    distinct.insert(job);
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  EXPECT_EQ(worked.size(), jobs.size());
  EXPECT_EQ(distinct.size(), jobs.size());
  EXPECT_EQ(pool.threads_left(), 0u);
}

TEST(UnpackPool, StopReleasesAWaitingHandOverAndAbandonsQueuedJobs) {
  std::vector<DownloadJob> jobs(3);
  Seen seen;
  std::atomic<bool> release{false};
  std::stop_source stop;
  UnpackPool pool(
      1,
      [&](DownloadJob& job) {
        seen.add(job);
        while (!release) std::this_thread::sleep_for(1ms);
      },
      stop.get_token());
  ASSERT_TRUE(pool.hand_over(jobs[0]));  // taken by the one thread, which then waits
  ASSERT_TRUE(eventually([&] { return seen.copy().size() == 1; }));
  ASSERT_TRUE(pool.hand_over(jobs[1]));  // fills the queue
  std::atomic<int> third{-1};
  std::thread downloader([&] { third = pool.hand_over(jobs[2]) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);  // lets the third hand-over reach its wait (it returns either way)
  EXPECT_EQ(third.load(), -1);
  stop.request_stop();
  downloader.join();
  EXPECT_EQ(third.load(), 0);
  release = true;
  pool.finish();
  const auto worked = seen.copy();
  ASSERT_EQ(worked.size(), 1u);
  EXPECT_EQ(worked[0].first, &jobs[0]);
}

// The idle call starts a seal of what finished so far: it must come only once nothing waits.
TEST(UnpackPool, IdleIsCalledOnlyWhenTheQueueIsEmptyAfterAJob) {
  std::vector<DownloadJob> jobs(3);
  Seen seen;
  std::atomic<bool> release{false};
  std::mutex idle_mutex;
  std::vector<std::size_t> idle_after;  // how many jobs were worked when idle was called
  std::stop_source stop;
  UnpackPool pool(
      1,
      [&](DownloadJob& job) {
        seen.add(job);
        while (&job == &jobs[0] && !release) std::this_thread::sleep_for(1ms);
      },
      stop.get_token(),
      [&] {
        std::lock_guard lock(idle_mutex);
        idle_after.push_back(seen.copy().size());
      });
  ASSERT_TRUE(pool.hand_over(jobs[0]));
  ASSERT_TRUE(eventually([&] { return seen.copy().size() == 1; }));
  ASSERT_TRUE(pool.hand_over(jobs[1]));  // waits behind the first
  release = true;
  ASSERT_TRUE(eventually([&] { return seen.copy().size() == 2; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(idle_mutex);
    return !idle_after.empty();
  }));
  ASSERT_TRUE(pool.hand_over(jobs[2]));
  pool.finish();
  std::lock_guard lock(idle_mutex);
  EXPECT_EQ(idle_after, (std::vector<std::size_t>{2, 3}));
}

TEST(UnpackPool, WhenEveryThreadHasDiedTheCallerUnpacksItself) {
  std::vector<DownloadJob> jobs(3);
  Seen seen;
  std::stop_source stop;
  UnpackPool pool(
      1,
      [&](DownloadJob& job) {
        seen.add(job);
        if (&job == &jobs[0]) throw std::runtime_error("unpacking thread died");
      },
      stop.get_token());
  ASSERT_TRUE(pool.hand_over(jobs[0]));
  ASSERT_TRUE(eventually([&] { return pool.threads_left() == 0; }));
  // No hand-over waits for a thread that is gone: the download worker does the work.
  EXPECT_TRUE(pool.hand_over(jobs[1]));
  EXPECT_TRUE(pool.hand_over(jobs[2]));
  pool.finish();
  const auto worked = seen.copy();
  ASSERT_EQ(worked.size(), 3u);
  EXPECT_EQ(worked[1], std::make_pair(static_cast<const DownloadJob*>(&jobs[1]), std::this_thread::get_id()));
  EXPECT_EQ(worked[2].second, std::this_thread::get_id());
}

}  // namespace
}  // namespace launcher
