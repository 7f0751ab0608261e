#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/crash.h"
#include "platform/thread.h"

namespace launcher::platform {
namespace {

// Each test installs its own chain on top of a clean default and puts the default back.
class CrashHooks : public testing::Test {
 protected:
  void SetUp() override { (void)take_crash_hook(); }
  void TearDown() override { (void)take_crash_hook(); }
};

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
};

TEST_F(CrashHooks, APanicRunsTheChainNewestFirstOnTheCrashingThreadAndEndsOnlyThatThread) {
  Recorder rec;
  set_crash_hook([&](const CrashInfo& info) { rec.add("first:" + info.message.value_or("-")); });
  CrashHook previous = take_crash_hook();
  set_crash_hook([&, previous](const CrashInfo& info) {
    rec.add("second:" + current_thread_name() + ":" + std::to_string(info.line));
    previous(info);
  });

  int panic_line = 0;
  ThreadHandle handle = spawn("worker-x", 256 * 1024, [&] {
    panic_line = __LINE__ + 1;
    panic("kaputt");
  });
  EXPECT_TRUE(handle.started());
  EXPECT_FALSE(handle.join());
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.ended_abnormally());
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0], "second:worker-x:" + std::to_string(panic_line));
  EXPECT_EQ(rec.calls[1], "first:kaputt");
}

TEST_F(CrashHooks, AnEscapingExceptionCountsAsACrashWithItsText) {
  Recorder rec;
  set_crash_hook([&](const CrashInfo& info) { rec.add(info.message.value_or("-")); });
  ThreadHandle h = spawn("", 0, [] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(h.join());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], "boom");

  ThreadHandle fine = spawn("fine", 0, [] {});
  EXPECT_TRUE(fine.join());
  EXPECT_FALSE(fine.ended_abnormally());
}

TEST(Threads, NamesAndFinishedStateOfADroppedHandle) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed, named;
  spawn("", 0, [&] { unnamed = current_thread_name(); }).join();
  spawn("Session worker", 0, [&] { named = current_thread_name(); }).join();
  EXPECT_EQ(unnamed, "Unnamed");
  EXPECT_EQ(named, "Session worker");

  std::atomic<bool> release{false}, ran{false};
  {
    ThreadHandle h = spawn("detached", 0, [&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ran = true;
    });
    EXPECT_FALSE(h.is_finished());
  }  // dropping the handle detaches the thread; it keeps running
  release = true;
  for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

// A bounded wait answers whether the thread ended in time and leaves the handle usable after it.
TEST(Threads, WaitingWithATimeLimit) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  ThreadHandle h = spawn("waited-for", 0, [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  EXPECT_FALSE(h.wait_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(h.is_finished());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(h.wait_for(std::chrono::minutes(1)));
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(h.wait_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(h.join());

  // A crashed body has finished too (the default hook just prints it); so has an empty handle.
  ThreadHandle crashed = spawn("", 0, [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(crashed.wait_for(std::chrono::minutes(1)));
  EXPECT_TRUE(crashed.ended_abnormally());
  EXPECT_TRUE(ThreadHandle().wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace launcher::platform
