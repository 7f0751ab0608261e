/*
 * Checks threads that survive a crash in their body, the hooks told about such crashes, and the
 * time arithmetic used for crash reports. A panic or an escaping exception reaches the current
 * hook on the crashing thread, after which the handle reports an abnormal end. The hook is shared
 * by the whole process, so the fixture resets it around each test that installs one. Values that a
 * thread or hook stores are read after a join or a wait, except where an atomic flag is used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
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
  // Taking the hook also removes it, so whatever was installed before cannot run during the test.
  void SetUp() override { (void)take_crash_hook(); }
  void TearDown() override { (void)take_crash_hook(); }
};

// Hooks run on the crashing thread, so adding takes the lock. The tests read the calls directly,
// which is sound once the thread has been joined.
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
  // A chain is built by hand: take the current hook out, then install one that calls it. Without
  // the call to previous below, the older hook would never hear of the crash.
  CrashHook previous = take_crash_hook();
  // The older hook is captured by value, so the new one owns its copy.
  set_crash_hook([&, previous](const CrashInfo& info) {
    rec.add("second:" + current_thread_name() + ":" + std::to_string(info.line));
    previous(info);
  });

  int panic_line = 0;
  ThreadHandle handle = spawn("worker-x", 256 * 1024, [&] {
    // The panic is on the line right below, hence the + 1. Keep the two lines together, or the
    // location check fails.
    panic_line = __LINE__ + 1;
    panic("kaputt");
  });
  EXPECT_TRUE(handle.started());
  // join() returns false for a body that crashed, and true for one that returned normally.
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
  // An exception leaving the body of a bare std::thread would end the process. Here its what()
  // text becomes the message of the crash.
  ThreadHandle h = spawn("", 0, [] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(h.join());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], "boom");

  ThreadHandle fine = spawn("fine", 0, [] {});
  EXPECT_TRUE(fine.join());
  EXPECT_FALSE(fine.ended_abnormally());
}

TEST_F(CrashHooks, PanicLocationsNameSourceRelativePaths) {
  std::string file;
  set_crash_hook([&](const CrashInfo& info) { file = info.file; });
  spawn("", 0, [] { panic("x"); }).join();
  // The path starts at the source root and not at the build machine's folders, so this text has to
  // change if the file is moved.
  EXPECT_EQ(file, "tests/unit/platform/thread_crash_test.cpp");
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
    // The body refers to local variables of the test, so they have to outlive it even after its
    // handle is gone.
    ThreadHandle h = spawn("detached", 0, [&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ran = true;
    });
    EXPECT_FALSE(h.is_finished());
  }  // dropping the handle detaches the thread; it keeps running
  release = true;
  // No handle is left to join, so the flag is polled, up to 2000 times with a pause of a
  // millisecond.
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
  // The thread cannot end before release is set, so this wait has to run out its 20 milliseconds.
  EXPECT_FALSE(h.wait_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(h.is_finished());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(h.wait_for(std::chrono::minutes(1)));
  EXPECT_TRUE(h.is_finished());
  // A limit of zero merely asks for the state, and a finished thread answers true.
  EXPECT_TRUE(h.wait_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(h.join());

  // A crashed body has finished too (the default hook just prints it); so has an empty handle.
  ThreadHandle crashed = spawn("", 0, [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(crashed.wait_for(std::chrono::minutes(1)));
  EXPECT_TRUE(crashed.ended_abnormally());
  EXPECT_TRUE(ThreadHandle().wait_for(std::chrono::milliseconds(0)));
}

// The signal handler's local time is plain arithmetic; it must agree with the C library's calendar.
TEST(SignalCrashTime, ArithmeticAgreesWithTheCalendar) {
  // Chosen for the edges of the calendar: the epoch, the first and last second of a leap day in a
  // year divisible by 400, the start of another leap day, and the last second of two years.
  const int64_t instants[] = {0, 951782400, 951868799, 1709164800, 1735689599, 4102444799};
  // One offset is negative and one is not a whole number of hours, so both the borrow from the day
  // and the minutes are covered.
  const int64_t offsets[] = {0, 3 * 3600, -5 * 3600, 5 * 3600 + 45 * 60};
  for (int64_t instant : instants) {
    for (int64_t offset : offsets) {
      SCOPED_TRACE(std::to_string(instant) + " " + std::to_string(offset));
      const time_t shifted = static_cast<time_t>(std::max<int64_t>(0, instant + offset));
      struct tm expected {};
      ASSERT_NE(gmtime_r(&shifted, &expected), nullptr);
      // This leaves out the epoch with minus five hours, the one pair below zero.
      if (instant + offset < 0) continue;
      const LocalTime t = local_time_with_offset(instant, offset);
      // The C library counts years from 1900 and months from 0, while LocalTime holds them as
      // people write them.
      EXPECT_EQ(t.year, expected.tm_year + 1900);
      EXPECT_EQ(t.month, expected.tm_mon + 1);
      EXPECT_EQ(t.day, expected.tm_mday);
      EXPECT_EQ(t.hour, expected.tm_hour);
      EXPECT_EQ(t.minute, expected.tm_min);
      EXPECT_EQ(t.second, expected.tm_sec);
    }
  }
  // A clock before 1970 counts as 1970-01-01 00:00:00 UTC, then the offset applies.
  const LocalTime early = local_time_with_offset(-86400 * 400, 2 * 3600);
  // 400 days before the epoch is raised to 0, and the two hours then give 02:00 on the first day.
  EXPECT_EQ(early.year, 1970);
  EXPECT_EQ(early.hour, 2);

  // Exactly 19 characters are written, with no terminating zero, so the string below is built with
  // an explicit length.
  char text[19];
  format_crash_time(text, LocalTime{2026, 3, 4, 5, 6, 7}, '_', '-');
  EXPECT_EQ(std::string(text, sizeof text), "2026-03-04_05-06-07");
}

TEST(SignalCrashTime, ReportsNameOnlyTheMainThread) {
  EXPECT_EQ(crash_report_thread_name(), "main");
  std::string_view worker;
  spawn("session-worker", 0, [&] { worker = crash_report_thread_name(); }).join();
  // The thread does have a name, yet the report gives the one used for unnamed threads. The view
  // is read after the thread has ended, so its text must not live in that thread.
  EXPECT_EQ(worker, "Unnamed");
}

}  // namespace
}  // namespace launcher::platform
