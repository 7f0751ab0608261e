// Many sender threads at once: limits that hold under bursts, and the bounded wait at the end.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "platform/thread.h"
#include "telemetry/events.h"
#include "telemetry/limiter.h"
#include "telemetry/log_records.h"
#include "telemetry/transport.h"
#include "telemetry_fixture.h"

namespace launcher {
namespace {

using nlohmann::json;
using test::ENVELOPE_PATH;
using test::Reply;
using test::requests_for;
using test::SeenRequest;
using test::STORE_PATH;
using test::wait_for_requests;

class SendersTest : public test::TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    server.serve(STORE_PATH, [](const SeenRequest&) { return Reply::status_only(200); });
    server.serve(ENVELOPE_PATH, [](const SeenRequest&) { return Reply::status_only(200); });
    start_telemetry();
  }
  void expect_requests(std::string_view path, std::size_t count) {
    EXPECT_TRUE(wait_for_requests(server, path, count)) << path;
    telemetry_flush();
    EXPECT_EQ(server.count(path), count) << path;
  }
};

TEST_F(SendersTest, AfterTwentyFiveDistinctExceptionsOnlyFatalOnesAreSent) {
  // Distinct after normalising: the words differ in letters, not in numbers.
  std::string word = "q";
  for (int i = 0; i < 26; ++i, word += "q") capture_exception("game-launch", "System.Exception", "hata " + word, false);
  capture_exception("main", "System.Exception", "yine başka", true);
  expect_requests(STORE_PATH, 26);

  std::size_t fatal = 0;
  for (const auto& request : requests_for(server, STORE_PATH)) {
    const json event = json::parse(request.body);
    if (event["level"] == "fatal") {
      ++fatal;
      EXPECT_EQ(event["extra"]["sentry_dropped"], "events=1 logs=0");
    }
  }
  EXPECT_EQ(fatal, 1u);
}

TEST_F(SendersTest, SixtyWarningsAtOnceGiveFiftyRecords) {
  for (int i = 0; i < 60; ++i) telemetry_log_at("Uyarı " + std::to_string(i), "warning", 0);
  expect_requests(ENVELOPE_PATH, 50);
  const LimiterState state = *limiter_state().copy();
  EXPECT_EQ(state.log_records_accepted, 50u);
  EXPECT_EQ(state.dropped_log_records, 10u);
  EXPECT_EQ(state.dropped_breadcrumbs, 20u);
  EXPECT_EQ(breadcrumb_ring().copy()->size(), 40u);
  EXPECT_EQ(build_event("error", "x")["extra"]["sentry_dropped"], "events=0 logs=10");
  EXPECT_EQ(server.count(STORE_PATH), 0u);
}

TEST_F(SendersTest, ThreadsReportingTheSameProblemAtOnceGiveOneEvent) {
  std::vector<platform::ThreadHandle> threads;
  for (int t = 0; t < 8; ++t) {
    threads.push_back(platform::spawn("reporter", 0, [t] {
      for (int i = 0; i < 20; ++i) {
        capture_exception("game-launch", "System.Exception", "Aynı hata " + std::to_string(t * 100 + i), false);
        telemetry_log_at("Satır " + std::to_string(i), "info", t * 1000 + i);
      }
    }));
  }
  for (auto& thread : threads) EXPECT_TRUE(thread.join());
  expect_requests(STORE_PATH, 1);
  const LimiterState state = *limiter_state().copy();
  EXPECT_EQ(state.dropped_events, 8u * 20u - 1u);
  EXPECT_EQ(state.distinct_count[EXCEPTION_KIND], 1u);
  EXPECT_LE(breadcrumb_ring().copy()->size(), MAX_BREADCRUMBS);
}

TEST_F(SendersTest, FlushReturnsAtOnceWithNothingRunning) {
  telemetry_flush();
  EXPECT_EQ(pending_send_count(), 0u);
}

TEST_F(SendersTest, FlushDoesNotWaitForAHangingSend) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  start_sender([released, finished] {
    released.wait();
    *finished = true;
  });
  capture_exception("main", "System.Exception", "gönderilecek", false);
  EXPECT_EQ(pending_send_count(), 2u);

  telemetry_flush();  // returns after its budget although one sender still hangs
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(pending_send_count(), 0u);
  EXPECT_TRUE(wait_for_requests(server, STORE_PATH, 1));  // the ordinary send still goes out
  release->set_value();
}

TEST_F(SendersTest, FinishedSendersAreDroppedWhenTheNextOneStarts) {
  for (int i = 0; i < 5; ++i) start_sender([] {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    start_sender([] {});
    if (pending_send_count() == 1u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pending_send_count(), 1u);
}

}  // namespace
}  // namespace launcher
