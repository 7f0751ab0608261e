/*
 * Drives the sending path against an in-process HTTP server, from a single post, through
 * send_event and its spool copy, to flush_spool and the switched-off state. One rule ties these
 * together: 200 and 400 finish a send, while 429, 503, a redirect or no answer leave it
 * unfinished. A finished send loses its spool file; an unfinished one keeps it and stops a flush.
 * Replies are set up before the call that uses them, and the telemetry state is process-wide, so
 * the fixture resets it around each test.
 */
#include "telemetry/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "telemetry_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::ENVELOPE_PATH;
using test::read_file;
using test::Reply;
using test::SeenRequest;
using test::STORE_PATH;
using test::TelemetryTest;
using test::TempDir;
using test::TEST_KEY;
using test::write_file;

// The set sorts the names, so begin() is the one file when a single event is expected.
std::set<std::string> spool_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The server's no_answer still sends the status line before it drops the connection.
Reply status_then_drop() {
  Reply r;
  r.no_answer = true;
  return r;
}

// A redirect to a path the server does not expect: following it would fail the test.
Reply redirect(int status) {
  Reply r = Reply::status_only(status);
  r.header("Location", "/elsewhere/");
  return r;
}

// The server is destroyed on return, which leaves a port number that was just in use but has no
// listener behind it.
int dead_port() {
  test::TestServer gone;
  return gone.port();
}

// Compared as a whole, so a change to the client name, the version or the order of the fields
// fails the tests that check it.
const std::string AUTH =
    "Sentry sentry_version=7, sentry_client=quillbeck-launcher-cpp/1.0, sentry_key=" + std::string(TEST_KEY);

// Delivered and done are separate answers. Delivered means a status line arrived, whatever it
// says; done means the event need not be sent again. A 429 is therefore delivered but not done,
// and a connection dropped after a 200 status line counts as both.
TEST(Transport, PostSendsTheBodyWithTheSentryHeadersAndReportsTheAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    bool delivered;
    uint16_t status;
    bool done;
  };
  const Case cases[] = {
      {"ok", Reply::status_only(200), true, 200, true},
      {"bad request", Reply::status_only(400), true, 400, true},
      {"rate limited", Reply::status_only(429), true, 429, false},
      {"unavailable", Reply::status_only(503), true, 503, false},
      {"redirected, not followed", redirect(302), true, 302, false},
      {"with a body", Reply::ok(std::string(100000, 'x')), true, 200, true},
      {"status line, then the connection dropped", status_then_drop(), true, 200, true},
  };
  test::TestServer server;
  // Long enough that a client waiting for "100 Continue" would hold the body back.
  const std::string body = R"({"a":")" + std::string(5000, 'c') + "ç" + R"("})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.expect(STORE_PATH, c.reply, [&](const SeenRequest& r) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("X-Sentry-Auth"), AUTH);
      // The ç takes two bytes, so the body is 6 + 5000 + 2 + 2 = 5010 bytes but 5009 characters. A
      // length counted in characters would cut off the closing brace.
      EXPECT_EQ(r.body, body);
    });
    const PostResult result = post_telemetry(server.url(STORE_PATH), TEST_KEY, "application/json", body);
    EXPECT_EQ(result.delivered, c.delivered);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(send_is_done(result), c.done);
  }
}

TEST(Transport, NothingListeningIsNotDelivered) {
  const PostResult result = post_telemetry("http://127.0.0.1:" + std::to_string(dead_port()) + "/api/42/store/",
                                           TEST_KEY, "application/json", "{}");
  // No status line arrives at all, which is the case where delivered itself is false.
  EXPECT_FALSE(result.delivered);
  EXPECT_FALSE(send_is_done(result));
}

class SendEventTest : public TelemetryTest {};

// The handler looks into the spool while the request is open, which proves that the copy is
// written before the post. After send_event returns, the reply decides whether that copy stays.
TEST_F(SendEventTest, SpoolCopyGoesOnlyWhenTheSendIsDone) {
  start_telemetry();
  const auto spool = telemetry_spool_dir();
  ASSERT_TRUE(spool.has_value());
  EXPECT_EQ(*spool, base / "Logs/sentry-launcher");

  struct Case {
    const char* name;
    Reply reply;
    bool kept;
  };
  const Case cases[] = {
      {"ok", Reply::status_only(200), false},          {"bad request", Reply::status_only(400), false},
      {"rate limited", Reply::status_only(429), true}, {"unavailable", Reply::status_only(503), true},
      {"moved permanently", redirect(308), true},      {"moved for now", redirect(307), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that keep their copy would otherwise add to the count of the next one. The folder is
    // made again because its path was settled at start_telemetry.
    fs::remove_all(*spool);
    fs::create_directories(*spool);
    std::string seen_body;
    server.expect(STORE_PATH, c.reply, [&](const SeenRequest& r) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("X-Sentry-Auth"), AUTH);
      // The spool copy exists while the event is on its way.
      EXPECT_EQ(spool_names(*spool).size(), 1u);
      seen_body = r.body;
    });
    nlohmann::json event;
    event["zeta"] = 1;
    event["alpha"] = {{"y", "ğ"}, {"x", 2}};
    // With true the call returns after the exchange is over, so seen_body and the spool can be
    // read right away.
    send_event(event, true);
    // The JSON object keeps its keys sorted, so alpha comes before zeta although it was set later,
    // and ğ goes out as UTF-8 rather than as an escape.
    EXPECT_EQ(seen_body, R"({"alpha":{"x":2,"y":"ğ"},"zeta":1})");
    const auto names = spool_names(*spool);
    ASSERT_EQ(names.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_TRUE(names.begin()->ends_with(".event.json"));
      // The name is 32 characters plus the 11 of ".event.json", 43 in all.
      EXPECT_EQ(names.begin()->size(), 32 + std::string_view(".event.json").size());
      EXPECT_EQ(read_file(*spool / *names.begin()), seen_body);
    }
  }
}

TEST_F(SendEventTest, AnUndeliveredEventStaysSpooled) {
  // Initialised directly, because start_telemetry would point at the fixture's live server.
  telemetry_init_with("http://key@127.0.0.1:" + std::to_string(dead_port()) + "/42", "tessaly", base.path());
  send_event(nlohmann::json{{"n", 1}}, true);
  const auto names = spool_names(*telemetry_spool_dir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_file(*telemetry_spool_dir() / *names.begin()), R"({"n":1})");
}

// The limit of fifty includes the event being written. With 60 old files and one new one there are
// 61, so the 11 oldest go and 49 old ones stay beside the new.
TEST_F(SendEventTest, WritingAnEventKeepsTheFiftyNewestSpoolFiles) {
  start_telemetry();
  const fs::path spool = *telemetry_spool_dir();
  // Names in an order unlike their ages, so only the modification time can tell them apart.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  std::set<std::string> newest;
  for (int i = 0; i < 60; ++i) {
    // 37 and 60 share no factor, so the 60 names are all different: i = 0, 1, 2 gives f0, f37,
    // f14.
    const std::string name = "f" + std::to_string((i * 37) % 60) + ".event.json";
    write_file(spool / name, "{}");
    fs::last_write_time(spool / name, old + std::chrono::minutes(i));
    // File i is i minutes younger than the first, so 0 to 10 are the 11 that must go, and 11 to 59
    // are the 49 that stay.
    if (i >= 11) newest.insert(name);
  }
  write_file(spool / "notes.txt", "not an event");
  // The 503 keeps the new event on disk; after a 200 its file would be gone and could not be
  // checked.
  server.expect(STORE_PATH, Reply::status_only(503));
  send_event(nlohmann::json{{"n", 1}}, true);

  std::set<std::string> events;
  std::string written;
  for (const auto& name : spool_names(spool)) {
    if (!name.ends_with(".event.json")) continue;
    if (name.starts_with("f")) {
      events.insert(name);
    } else {
      written = name;
    }
  }
  EXPECT_EQ(events, newest);
  EXPECT_FALSE(written.empty());
  EXPECT_TRUE(fs::exists(spool / "notes.txt"));
}

class FlushSpoolTest : public TelemetryTest {};

// The reply to the second event decides each case. The first is answered with 200, and the third
// may be sent only if the second counts as done.
TEST_F(FlushSpoolTest, ResendsInNameOrderAndStopsAtTheFirstFailure) {
  Reply late;
  late.answer_delay = std::chrono::milliseconds(2500);  // past the 2 s limit
  struct Case {
    const char* name;
    Reply second;
    bool stops;
  };
  const Case cases[] = {
      {"bad request is done", Reply::status_only(400), false},
      {"rate limited", Reply::status_only(429), true},
      {"unavailable", Reply::status_only(503), true},
      {"redirected", redirect(301), true},
      {"no answer within the limit", late, true},
  };
  start_telemetry();
  const fs::path spool = *telemetry_spool_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool);
    fs::create_directories(spool);
    // Written in the order c, a, b, so sending by creation order would fail the body checks.
    write_file(spool / "c.event.json", "third");
    write_file(spool / "a.event.json", "first");
    write_file(spool / "b.event.json", "second, sent unchanged\n");
    // A folder with a fitting name sorts ahead of the real events. It must be passed over without
    // ending the flush, and it stays.
    fs::create_directories(spool / "0-unreadable.event.json");
    write_file(spool / "other.json", "not spooled");

    server.expect(STORE_PATH, Reply::status_only(200), [](const SeenRequest& r) { EXPECT_EQ(r.body, "first"); });
    server.expect(STORE_PATH, c.second, [](const SeenRequest& r) {
      EXPECT_EQ(r.body, "second, sent unchanged\n");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("X-Sentry-Auth"), AUTH);
    });
    // When the flush should stop, no third reply is set up, so the third event must not reach the
    // server.
    if (!c.stops) {
      server.expect(STORE_PATH, Reply::status_only(200), [](const SeenRequest& r) { EXPECT_EQ(r.body, "third"); });
    }
    flush_spool(spool);
    server.verify();

    std::set<std::string> expected{"0-unreadable.event.json", "other.json"};
    // The second event stays because its send was not done, and the third because it was not
    // tried. The first is gone in every case.
    if (c.stops) expected.insert({"b.event.json", "c.event.json"});
    EXPECT_EQ(spool_names(spool), expected);
  }
}

TEST_F(FlushSpoolTest, AMissingFolderSendsNothing) {
  // Telemetry is on, so the missing folder is the sole reason that nothing is sent.
  start_telemetry();
  flush_spool(base / "nowhere");
  EXPECT_TRUE(server.requests().empty());
}

class TelemetryOffTest : public TelemetryTest {};

TEST_F(TelemetryOffTest, AMalformedAddressTurnsEverythingOff) {
  const std::string port = std::to_string(server.port());
  // In order: blank, no scheme, no key, no project after the port, and an empty key.
  const std::string dsns[] = {
      "   ",
      "127.0.0.1:" + port + "/42",
      "http://127.0.0.1:" + port + "/42",
      "http://key@127.0.0.1:" + port,
      "http://@127.0.0.1:" + port + "/42",
  };
  for (const auto& dsn : dsns) {
    SCOPED_TRACE(dsn);
    // Needed in each round, since a second initialisation without a reset is ignored, as the last
    // test shows.
    reset_telemetry_for_tests();
    telemetry_init_with(dsn, "tessaly", base.path());
    EXPECT_FALSE(telemetry_enabled());
    EXPECT_FALSE(telemetry_spool_dir().has_value());
    bool ran = false;
    // The task handed over must be dropped, neither run nor left in the queue, which the pending
    // count of zero confirms.
    start_sender([&] { ran = true; });
    capture_exception("main", "System.Exception", "boom", true);
    send_updater_error_event("COMMIT_FAILED", "boom");
    telemetry_log("Bir hata", "error");
    telemetry_flush();
    EXPECT_FALSE(ran);
    EXPECT_EQ(pending_send_count(), 0u);
    // No spool folder is created either: a switched-off launcher leaves nothing on disk.
    EXPECT_FALSE(fs::exists(base / "Logs"));
  }
  EXPECT_TRUE(server.requests().empty());
}

// The empty address counts as the first initialisation and settles the state as off, so the valid
// address that follows has no effect.
TEST_F(TelemetryOffTest, OnlyTheFirstInitialisationCounts) {
  telemetry_init_with("", "tessaly", base.path());
  start_telemetry();
  EXPECT_FALSE(telemetry_enabled());
}

}  // namespace
}  // namespace launcher
