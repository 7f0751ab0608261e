// Bursts of reports from many threads, the one sender thread that sends them, its bounded queue
// and the bounded wait at the end.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/guarded.h"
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
using test::write_file;

namespace fs = std::filesystem;

// Counts by file name ending, so other files in the spool folder do not matter.
std::size_t spooled_events(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().native().ends_with(".event.json") ? 1 : 0;
  return n;
}

// A sender job that holds the sender until it is opened; started() tells when the sender is in it.
class Gate {
 public:
  // Can be called once per gate, since a promise hands out its future only once. The job holds
  // shared state rather than the gate itself, and std::function needs captures that can be copied,
  // hence the shared future and shared pointers.
  std::function<void()> job() {
    return [entered = entered_, opened = opened_.get_future().share(), done = done_] {
      entered->set_value();
      opened.wait();
      *done = true;
    };
  }
  void wait_entered() { entered_future_.wait(); }
  // May be called once. If a test ends early without it, destroying the promise also makes the
  // future ready, so the sender is not held forever.
  void open() { opened_.set_value(); }
  bool done() const { return *done_; }

 private:
  std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
  // Must stay declared after the promise it is taken from, because members are initialised in
  // declaration order.
  std::future<void> entered_future_ = entered_->get_future();
  std::promise<void> opened_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

class SendersTest : public test::TelemetryTest {
 protected:
  // The routes are in place before telemetry starts, so no send can arrive at a server without an
  // answer for it.
  void SetUp() override {
    TelemetryTest::SetUp();
    server.serve(STORE_PATH, [](const SeenRequest&) { return Reply::status_only(200); });
    server.serve(ENVELOPE_PATH, [](const SeenRequest&) { return Reply::status_only(200); });
    start_telemetry();
  }
  // Waiting shows that enough requests came; the flush then lets surplus ones arrive before the
  // exact count is compared.
  void expect_requests(std::string_view path, std::size_t count) {
    EXPECT_TRUE(wait_for_requests(server, path, count)) << path;
    telemetry_flush();
    EXPECT_EQ(server.count(path), count) << path;
  }
};

TEST_F(SendersTest, AfterTwentyFiveDistinctExceptionsOnlyFatalOnesAreSent) {
  // Distinct after normalising: the words differ in letters, not in numbers.
  std::string word = "q";
  // Makes 26 exceptions, each with one more letter than the one before. 25 are admitted and the
  // last is dropped; the fatal one that follows passes the limit, giving 25 + 1 = 26 requests.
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

// All lines carry time 0, so neither bucket refills: 60 - 50 = 10 log records and 60 - 40 = 20
// breadcrumbs are dropped.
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
      // The messages differ only in their number, which normalising removes, so 8 threads with 20
      // reports each share one key. One report wins and the other 159 count as dropped.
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
  // Only an upper bound holds here, because the order in which the threads' times reach the
  // breadcrumb limiter changes from run to run.
  EXPECT_LE(breadcrumb_ring().copy()->size(), MAX_BREADCRUMBS);
}

TEST_F(SendersTest, FlushReturnsAtOnceWithNothingRunning) {
  telemetry_flush();
  EXPECT_EQ(pending_send_count(), 0u);
}

TEST_F(SendersTest, OneSenderThreadRunsTheJobsInOrder) {
  struct Ran {
    int index;
    std::string thread_name;
    std::thread::id thread;
  };
  // Shared with the queued jobs, which write on the sender thread, so it stays alive for them even
  // if an assertion ends the test early.
  auto ran = std::make_shared<Guarded<std::vector<Ran>>>();
  auto queue_jobs = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      start_sender([ran, i] {
        ran->update([&](std::vector<Ran>& r) {
          r.push_back({i, platform::current_thread_name(), std::this_thread::get_id()});
        });
      });
    }
  };
  queue_jobs(0, 30);
  ASSERT_TRUE(wait_for_sends(std::chrono::seconds(10)));
  queue_jobs(30, 40);  // after the sender went idle: still the same thread
  ASSERT_TRUE(wait_for_sends(std::chrono::seconds(10)));

  const std::vector<Ran> seen = *ran->copy();
  ASSERT_EQ(seen.size(), 40u);
  // Matching indexes prove the order, and matching thread ids prove that going idle between the
  // two batches did not start a second sender.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].index, static_cast<int>(i));
    EXPECT_EQ(seen[i].thread, seen[0].thread);
    EXPECT_EQ(seen[i].thread_name, "telemetry-sender");
  }
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(pending_send_count(), 0u);
}

TEST_F(SendersTest, AFullQueueDropsNewSendsButKeepsTheirSpoolCopies) {
  Gate gate;
  start_sender(gate.job());
  // The gate's job must have left the queue before it is filled; otherwise it would take one of
  // the places and the counts below would be off by one.
  gate.wait_entered();
  auto ran = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < MAX_QUEUED_SENDS + 5; ++i) start_sender([ran] { ++*ran; });
  // The held job counts as pending too: one running plus a full queue. The last five jobs were
  // dropped.
  EXPECT_EQ(pending_send_count(), MAX_QUEUED_SENDS + 1);

  const fs::path spool = *telemetry_spool_dir();
  capture_exception("main", "System.Exception", "kuyruk dolu", false);
  // The event is written to the spool although the full queue refuses its send, so the pending
  // count below stays the same.
  EXPECT_EQ(spooled_events(spool), 1u);
  EXPECT_EQ(pending_send_count(), MAX_QUEUED_SENDS + 1);

  gate.open();
  ASSERT_TRUE(wait_for_sends(std::chrono::seconds(10)));
  // Exactly the queued jobs ran, none of the five that were refused.
  EXPECT_EQ(ran->load(), MAX_QUEUED_SENDS);
  // Never sent this run; the next start sends it from the spool.
  EXPECT_EQ(server.count(STORE_PATH), 0u);
  EXPECT_EQ(spooled_events(spool), 1u);
}

TEST_F(SendersTest, FlushWaitsForQueuedSendsAndTheSpoolResend) {
  const fs::path spool = *telemetry_spool_dir();
  write_file(spool / "a.event.json", "first");
  write_file(spool / "b.event.json", "second");
  // Holds the sender for a moment, so the flush finds everything still queued.
  start_sender([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  start_sender([spool] { flush_spool(spool); });
  telemetry_log_at("Uyarı bir", "warning", 0);
  telemetry_log_at("Uyarı iki", "warning", 0);

  telemetry_flush();
  EXPECT_EQ(pending_send_count(), 0u);
  EXPECT_EQ(spooled_events(spool), 0u);
  const auto seen = server.requests();
  // The single sender works in queue order: the resend job first, with its two files by name, then
  // the two warnings. The count is asserted first because the elements are indexed below.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, "first");
  EXPECT_EQ(seen[1].body, "second");
  EXPECT_EQ(seen[2].path, ENVELOPE_PATH);
  EXPECT_NE(seen[2].body.find("Uyarı bir"), std::string::npos);
  EXPECT_NE(seen[3].body.find("Uyarı iki"), std::string::npos);
}

TEST_F(SendersTest, FlushReturnsWhileASendHangsAndTheEventStaysSpooled) {
  Reply stalled = Reply::status_only(200);
  stalled.answer_delay = std::chrono::milliseconds(3000);  // past the 2 s limit of a send
  server.expect(STORE_PATH, stalled);
  capture_exception("main", "System.Exception", "yanıt gelmiyor", false);
  // Makes sure the request is already at the server, so the flush meets a send in progress and not
  // one still queued.
  ASSERT_TRUE(wait_for_requests(server, STORE_PATH, 1));

  telemetry_flush();
  // No answer arrived in time, so the spool copy is kept.
  EXPECT_EQ(spooled_events(*telemetry_spool_dir()), 1u);
}

TEST_F(SendersTest, QueuedSendsGoOnAfterAFlushGaveUpWaiting) {
  Gate gate;
  start_sender(gate.job());
  capture_exception("main", "System.Exception", "gönderilecek", false);
  // The job held at the gate and the exception's send waiting behind it.
  EXPECT_EQ(pending_send_count(), 2u);

  telemetry_flush();  // returns after its budget although the sender is held
  EXPECT_FALSE(gate.done());
  gate.open();
  EXPECT_TRUE(wait_for_requests(server, STORE_PATH, 1));
  EXPECT_TRUE(wait_for_sends(std::chrono::seconds(10)));
  // The late but successful send removes the event's spool copy.
  EXPECT_EQ(spooled_events(*telemetry_spool_dir()), 0u);
}

TEST_F(SendersTest, AJobThatThrowsDoesNotStopTheLaterOnes) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The exception leaves the job on the sender thread; the second job shows that the same queue
  // carries on afterwards.
  start_sender([] { throw std::runtime_error("gönderici çöktü"); });
  start_sender([ran] { *ran = true; });
  ASSERT_TRUE(wait_for_sends(std::chrono::seconds(10)));
  EXPECT_TRUE(ran->load());
  // The crash hooks ran for the escaped exception: telemetry's own sent it as a fatal event.
  ASSERT_TRUE(wait_for_requests(server, STORE_PATH, 1));
  EXPECT_EQ(json::parse(requests_for(server, STORE_PATH)[0].body)["level"], "fatal");
}

}  // namespace
}  // namespace launcher
