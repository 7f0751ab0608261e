/*
 * Checks what reaches the server when the launcher reports exceptions, updater failures, log lines
 * and crashes, down to the exact JSON. Reports go through the public calls; the fixture's server
 * records the requests, whose bodies are checked for canonical form and stripped of values that
 * vary before they are compared. Limits are read from the limiter state and breadcrumb ring that
 * all reports share, so the order of calls within a test matters. The last tests need no server:
 * they call the panic text, the limiter functions and the token bucket directly with made-up
 * times.
 */
#include "telemetry/events.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/text.h"
#include "platform/crash.h"
#include "platform/thread.h"
#include "telemetry/limiter.h"
#include "telemetry/log_records.h"
#include "telemetry_fixture.h"

namespace launcher {
namespace {

using nlohmann::json;
using test::ENVELOPE_PATH;
using test::Reply;
using test::requests_for;
using test::SeenRequest;
using test::STORE_PATH;
using test::TEST_KEY;
using test::wait_for_requests;

const std::string AUTH =
    "Sentry sentry_version=7, sentry_client=quillbeck-launcher-cpp/1.0, sentry_key=" + std::string(TEST_KEY);

// Replaces the members that differ on every run, after checking their form.
void settle_varying(json& value) {
  static const std::regex id_shape("^[0-9a-f]{32}$");
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (name == "timestamp") {
        // Breadcrumbs are checked here too, although tests pass times such as 0 or 1 with their
        // lines. The time argument therefore feeds the limiter and is not the timestamp that is
        // sent.
        EXPECT_TRUE(member.is_number_float()) << member;
        EXPECT_GT(member.get<double>(), 1.6e9);
        member = 0;
      } else if (name == "event_id" || name == "trace_id") {
        EXPECT_TRUE(std::regex_match(member.get<std::string>(), id_shape)) << member;
        member = "ID";
      } else {
        settle_varying(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) settle_varying(element);
  }
}

// The body must be compact with members in byte order: re-writing it must not change a byte.
json parse_canonical(const std::string& body) {
  json value = json::parse(body);
  // Has to come before the varying values are replaced, since it compares with the raw body. The
  // library keeps object members sorted by key and dumps without spaces, so any other layout would
  // show.
  EXPECT_EQ(value.dump(), body);
  settle_varying(value);
  return value;
}

class EventsTest : public test::TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    server.serve(STORE_PATH, [](const SeenRequest&) { return Reply::status_only(200); });
    server.serve(ENVELOPE_PATH, [](const SeenRequest&) { return Reply::status_only(200); });
    start_telemetry();
  }

  std::string os() const { return telemetry_config()->os_version; }

  // Waits for exactly `count` requests on the path, including none arriving late.
  void expect_requests(std::string_view path, std::size_t count) {
    EXPECT_TRUE(wait_for_requests(server, path, count)) << path;
    // A surplus request may still be queued at this point; flushing gives it the chance to arrive
    // and break the exact count.
    telemetry_flush();
    EXPECT_EQ(server.count(path), count) << path;
  }
};

TEST_F(EventsTest, ExceptionEventCarriesTheCommonMembersAndBreadcrumbs) {
  telemetry_log_at("Uygulama güncel.", "check", 0);
  telemetry_log_at("Bağlantı token=abc kuruldu", "download", 1);
  // Secrets are masked in breadcrumbs and exception text alike: the values after token= and
  // password= become three asterisks in the expected body.
  capture_exception("game-launch", "System.DllNotFoundException", "Failed to load zarn.dylib password=hunter2", false,
                    std::nullopt);
  expect_requests(STORE_PATH, 1);
  const SeenRequest request = requests_for(server, STORE_PATH).at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Sentry-Auth"), AUTH);
  // The members stand in byte order, as the canonical form demands, so a new member has to be
  // added at its sorted place. The empty extra means that nothing had been dropped when the event
  // was built.
  const std::string expected =
      R"({"breadcrumbs":{"values":[)"
      R"({"category":"launcher","level":"info","message":"Uygulama güncel.","timestamp":0},)"
      R"({"category":"launcher","level":"info","message":"Bağlantı token=*** kuruldu","timestamp":0}]},)"
      R"("contexts":{"os":{"name":"macOS","version":")" +
      os() +
      R"("},"runtime":{"name":"cpp"}},)"
      R"("dist":"osx-x64","environment":"production","event_id":"ID",)"
      R"("exception":{"values":[{"mechanism":{"handled":true,"type":"game-launch"},)"
      R"("type":"System.DllNotFoundException","value":"Failed to load zarn.dylib password=***"}]},)"
      R"("extra":{},"level":"error","logger":"launcher","platform":"native","release":"launcher@3.1.4.0",)"
      R"("tags":{"app":"launcher","category":"game-launch","tenant":"tessaly"},"timestamp":0})";
  EXPECT_EQ(parse_canonical(request.body).dump(), expected);
}

TEST_F(EventsTest, TheSameExceptionTwiceGivesOneEventAndCountsTheDrop) {
  capture_exception("main", "System.Exception", "Kilit alınamadı", false);
  capture_exception("main", "System.Exception", "Kilit alınamadı", false);
  expect_requests(STORE_PATH, 1);
  // Building an event sends nothing, so it serves to read the drop counter as the next event would
  // carry it.
  EXPECT_EQ(build_event("error", "main")["extra"]["sentry_dropped"], "events=1 logs=0");
}

TEST_F(EventsTest, MessagesDifferingOnlyInVariablePartsShareOneEvent) {
  // The two texts differ in the quoted name and quote style, the path, the number, the UUID, the
  // hex value and the width of one gap. Normalising has to level all of these for the second to
  // count as a repeat.
  const char* messages[] = {
      "Dosya 'a.dat' /Users/o/Oyun/a.dat 12 kez 123e4567-e89b-12d3-a456-426614174000 0x1F  bitti",
      "Dosya \"b.dat\" /Users/x/Başka/b.dat 7 kez 00000000-0000-0000-0000-000000000000 0xff bitti",
  };
  for (const char* m : messages) capture_exception("game-launch", "System.Exception", m, false);
  expect_requests(STORE_PATH, 1);
}

TEST_F(EventsTest, AFatalExceptionIsSentBeforeCaptureReturns) {
  capture_exception("main", "System.Exception", "Kilit dosyası açılamadı", true);
  // There is deliberately no wait before this count: the request must already be at the server
  // when the capture call returns.
  ASSERT_EQ(server.count(STORE_PATH), 1u);
  const json event = parse_canonical(requests_for(server, STORE_PATH).at(0).body);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["handled"], false);
  // Fatal events are not limited: the same one again is sent again.
  capture_exception("main", "System.Exception", "Kilit dosyası açılamadı", true);
  EXPECT_EQ(server.count(STORE_PATH), 2u);
}

TEST_F(EventsTest, AnErrorLineAlreadyReportedWithAnExceptionRaisesNoSecondEvent) {
  // The last argument is the log line that will follow for the same problem. It marks that line as
  // reported, so the line below yields a log record but no event of its own.
  capture_exception("game-launch", "System.DllNotFoundException", "Failed to load zarn.dylib", false,
                    "Oyun başlatma hatası: Failed to load zarn.dylib");
  telemetry_log_at("Oyun başlatma hatası: Failed to load zarn.dylib", "error", 0);
  expect_requests(ENVELOPE_PATH, 1);
  expect_requests(STORE_PATH, 1);
  const json event = parse_canonical(requests_for(server, STORE_PATH).at(0).body);
  EXPECT_TRUE(event.contains("exception"));
}

TEST_F(EventsTest, AnUpdaterFailureGivesOneEventAndItsHistoryLineNoLogError) {
  send_updater_error_event("COMMIT_FAILED", "Dosya taşınamadı: 3 dosya secret=abc");
  // The history line is the context in brackets followed by the message. It is recognised in this
  // form as already reported, so it gives one envelope and no second event.
  telemetry_log_at("[COMMIT_FAILED] Dosya taşınamadı: 3 dosya secret=abc", "error", 0);
  // Only numbers differ: no event at all.
  send_updater_error_event("COMMIT_FAILED", "Dosya taşınamadı: 5 dosya secret=abc");
  expect_requests(ENVELOPE_PATH, 1);
  expect_requests(STORE_PATH, 1);
  json event = parse_canonical(requests_for(server, STORE_PATH).at(0).body);
  // Nothing but the context: the event was built before the repeat with the other number was
  // dropped, so it carries no drop count.
  EXPECT_EQ(event["extra"], (json{{"context", "COMMIT_FAILED"}}));
  EXPECT_EQ(event["tags"]["category"], "updater");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["exception"].dump(),
            R"({"values":[{"mechanism":{"handled":true,"type":"updater"},"type":"UpdaterError",)"
            R"("value":"Dosya taşınamadı: 3 dosya secret=***"}]})");
}

TEST_F(EventsTest, AWarningLineBecomesABreadcrumbAndOneLogEnvelope) {
  telemetry_log_at("İndirme yavaş, token=abc", "warning", 0);
  expect_requests(ENVELOPE_PATH, 1);
  EXPECT_EQ(server.count(STORE_PATH), 0u);
  const SeenRequest request = requests_for(server, ENVELOPE_PATH).at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(request.header("X-Sentry-Auth"), AUTH);

  const std::string& body = request.body;
  ASSERT_TRUE(body.starts_with("{}\n"));
  ASSERT_TRUE(body.ends_with("\n"));
  // The search starts at 3, just past the opening braces and their line feed, and so finds the end
  // of the item header line.
  const std::size_t header_end = body.find('\n', 3);
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_EQ(body.substr(3, header_end - 3),
            R"({"content_type":"application/vnd.sentry.items.log+json","item_count":1,"type":"log"})");
  // Leaves out the final line feed: the payload starts at header_end + 1 and ends before the last
  // byte, which makes size - header_end - 2 bytes.
  const std::string payload = body.substr(header_end + 1, body.size() - header_end - 2);
  EXPECT_EQ(payload.find('\n'), std::string::npos);
  EXPECT_EQ(parse_canonical(payload).dump(),
            R"({"items":[{"attributes":{"app":{"type":"string","value":"launcher"},)"
            R"("quillbeck.tenant":{"type":"string","value":"tessaly"},)"
            R"("sentry.environment":{"type":"string","value":"production"},)"
            R"("sentry.release":{"type":"string","value":"launcher@3.1.4.0"}},)"
            R"("body":"İndirme yavaş, token=***","level":"warn","timestamp":0,"trace_id":"ID"}]})");

  const auto crumbs = *breadcrumb_ring().copy();
  ASSERT_EQ(crumbs.size(), 1u);
  // The same line has level warn in the log record but warning in the breadcrumb.
  EXPECT_EQ(crumbs[0]["level"], "warning");
}

// Log records are not reduced to distinct lines, while events are: both calls give an envelope and
// only the first gives an event.
TEST_F(EventsTest, AnErrorLineTwiceGivesTwoRecordsButOneLogErrorEvent) {
  telemetry_log_at("Sunucuya bağlanılamadı: 10.0.0.1 token=abc", "error", 0);
  telemetry_log_at("Sunucuya bağlanılamadı: 10.0.0.1 token=abc", "error", 1);
  expect_requests(ENVELOPE_PATH, 2);
  expect_requests(STORE_PATH, 1);
  const json event = parse_canonical(requests_for(server, STORE_PATH).at(0).body);
  EXPECT_EQ(event["tags"]["category"], "updater.log");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["message"], (json{{"formatted", "Sunucuya bağlanılamadı: 10.0.0.1 token=***"}}));
  // Grouping uses the normalised text, so each number of the address becomes a hash sign, while
  // the message above keeps the digits. The token is masked in both.
  EXPECT_EQ(event["fingerprint"], (json{"launcher-log-error", "Sunucuya bağlanılamadı: #.#.#.# token=***"}));
  EXPECT_FALSE(event.contains("exception"));
  // Built while the first line was reported, so it carries that line only.
  EXPECT_EQ(event["breadcrumbs"]["values"].size(), 1u);
}

TEST_F(EventsTest, OtherKindsAndEmptyLinesSendNothing) {
  telemetry_log_at("", "error", 0);
  telemetry_log("", "warning");
  // Kinds are compared with regard to case: "Error" is not "error", so it is treated like the
  // informational kinds and sends nothing.
  for (const char* kind : {"check", "download", "update", "info", "Error"}) telemetry_log_at("Bir satır", kind, 0);
  const auto crumbs = *breadcrumb_ring().copy();
  // Five breadcrumbs for the five kinds; the two empty lines left none.
  ASSERT_EQ(crumbs.size(), 5u);
  for (const auto& crumb : crumbs) EXPECT_EQ(crumb["level"], "info");
  telemetry_flush();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EventsTest, BreadcrumbsAreRateLimitedCutAndKeptOldestFirst) {
  // All at one moment, so the bucket's 40 tokens admit 40 lines and 5 are dropped.
  for (int i = 0; i < 45; ++i) add_breadcrumb("b" + std::to_string(i), "info", 5);
  EXPECT_EQ(breadcrumb_ring().copy()->size(), 40u);
  // 100 ms later the refill pays for two of the three lines. That makes 42 in the ring and 5 + 1 =
  // 6 dropped.
  for (int i = 0; i < 3; ++i) add_breadcrumb("late", "info", 105);
  EXPECT_EQ(breadcrumb_ring().copy()->size(), 42u);
  EXPECT_EQ(limiter_state().copy()->dropped_breadcrumbs, 6u);

  std::string long_line;
  for (int i = 0; i < 700; ++i) long_line += "ı";
  add_breadcrumb(long_line, "error", 100000);
  const auto after_long = *breadcrumb_ring().copy();
  // The cut counts characters, not bytes. Each letter here takes two bytes in UTF-8, so a cut at
  // 500 bytes would leave only 250 of them.
  EXPECT_EQ(utf8_length(after_long.back()["message"].get<std::string>()), 500u);

  // A second apart the bucket is always full again.
  for (int i = 0; i < 150; ++i) add_breadcrumb("r" + std::to_string(i), "info", 200000 + i * 1000);
  const auto ring = *breadcrumb_ring().copy();
  ASSERT_EQ(ring.size(), 100u);
  // The ring holds 100 entries, so of the 150 added last the first 50 are pushed out along with
  // everything older, and r50 is the oldest left.
  EXPECT_EQ(ring.front()["message"], "r50");
  EXPECT_EQ(ring.back()["message"], "r149");
  EXPECT_EQ(build_event("error", "x")["breadcrumbs"]["values"].size(), 100u);
}

// The fixture has already started telemetry, so it is reset first. The test's hook must be
// installed before telemetry starts again, because telemetry puts its own hook in front of the one
// it finds.
TEST_F(EventsTest, APanicSendsAFatalEventBeforeTheCrashReportHookRuns) {
  reset_telemetry_for_tests();
  std::vector<std::size_t> events_seen_by_writer;
  platform::set_crash_hook(
      [&](const platform::CrashInfo&) { events_seen_by_writer.push_back(server.count(STORE_PATH)); });
  start_telemetry();

  const platform::CrashInfo info{"src/updater/engine.cpp", 12, 7, std::string("indeks sınır dışı")};
  auto thread = platform::spawn("panicking", 0, [&] { platform::run_crash_hook(info); });
  // Joining makes the hook's write to the vector visible here before it is read.
  thread.join();
  // The hook noted one request at the moment it ran, so the event had reached the server before
  // it.
  ASSERT_EQ(events_seen_by_writer, std::vector<std::size_t>{1});

  const json event = parse_canonical(requests_for(server, STORE_PATH).at(0).body);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["tags"]["category"], "panic");
  EXPECT_EQ(event["exception"].dump(), R"({"values":[{"mechanism":{"handled":false,"type":"panic"},"type":"panic",)"
                                       R"("value":"panicked at src/updater/engine.cpp:12:7:\nindeks sınır dışı"}]})");

  // A real panic on a launcher thread goes the same way.
  auto panicking = platform::spawn("worker", 0, [] { platform::panic("boom"); });
  EXPECT_FALSE(panicking.join());
  // The second crash found two requests at the server, its own event included.
  EXPECT_EQ(events_seen_by_writer, (std::vector<std::size_t>{1, 2}));
  // The hook refers to this test's local vector, so it must be removed before the function
  // returns.
  reset_telemetry_for_tests();
  platform::set_crash_hook(platform::CrashHook{});
}

TEST(PanicDescription, OmitsTheMessagePartWithoutAText) {
  EXPECT_EQ(panic_description({"a.cpp", 3, 9, std::nullopt}), "panicked at a.cpp:3:9");
  EXPECT_EQ(panic_description({"a.cpp", 3, 9, std::string("x")}), "panicked at a.cpp:3:9:\nx");
}

TEST(Limiter, AllowOnceAdmitsEachKeyOnceAndAtMostTwentyFivePerKind) {
  LimiterState state;
  EXPECT_TRUE(allow_once(state, LOG_LINE_KIND, "a"));
  EXPECT_FALSE(allow_once(state, LOG_LINE_KIND, "a"));
  EXPECT_TRUE(allow_once(state, EXCEPTION_KIND, "a"));  // kinds do not share keys
  // Together with "a" these 24 keys use up the 25 places of this kind, so the new key after them
  // is refused. The other kind still has room.
  for (int i = 1; i < 25; ++i) EXPECT_TRUE(allow_once(state, EXCEPTION_KIND, "k" + std::to_string(i)));
  EXPECT_FALSE(allow_once(state, EXCEPTION_KIND, "new"));
  EXPECT_TRUE(allow_once(state, LOG_LINE_KIND, "b"));
  EXPECT_EQ(state.distinct_count[EXCEPTION_KIND], 25u);
  EXPECT_EQ(state.distinct_count[LOG_LINE_KIND], 2u);
  // The repeated "a" and the key over the limit both count as dropped events.
  EXPECT_EQ(state.dropped_events, 2u);
  // Keys are stored as the kind's number, a bar and the text, which is what keeps equal texts of
  // different kinds apart.
  EXPECT_EQ(state.reported_keys.count("1|a"), 1u);
}

TEST(Limiter, LogRecordsStopAtFiveThousandWithoutTouchingTheBucket) {
  LimiterState state;
  // One place is left: the first record takes it and the second meets the total limit.
  state.log_records_accepted = MAX_LOG_RECORDS - 1;
  EXPECT_TRUE(admit_log_record(state, 0));
  const double tokens = state.log_bucket.tokens;
  EXPECT_FALSE(admit_log_record(state, 1000));
  // The limit is checked before the bucket. A refill for the second that passed, or a token taken,
  // would have changed this value.
  EXPECT_EQ(state.log_bucket.tokens, tokens);
  EXPECT_EQ(state.dropped_log_records, 1u);
}

TEST(Limiter, TokenBucketRefillsAtItsRateUpToItsCapacity) {
  // Ten tokens a second, at most two held, and full at the start.
  TokenBucket bucket{10.0, 2.0, 2.0, -1};
  EXPECT_TRUE(bucket.take(1000));
  EXPECT_TRUE(bucket.take(1000));
  EXPECT_FALSE(bucket.take(1050));  // half a token
  // The refused call at 1050 kept its half token; the next 50 ms add the other half, which makes
  // exactly one.
  EXPECT_TRUE(bucket.take(1100));
  EXPECT_FALSE(bucket.take(900));  // an earlier time refills nothing
  // The long gap would earn hundreds of tokens, but the bucket holds two, so the third call at
  // this time is refused.
  EXPECT_TRUE(bucket.take(100000));
  EXPECT_TRUE(bucket.take(100000));
  EXPECT_FALSE(bucket.take(100000));
}

}  // namespace
}  // namespace launcher
