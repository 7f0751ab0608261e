// The launcher variant whose telemetry address points at an ingest server in the test: what a
// failed update sends, and what a run that could not send leaves for the next start.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "game_fixture.h"
#include "launcher_process.h"
#include "temp_dir.h"
#include "test_server.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Requests are matched against these paths by plain string equality, so the trailing slashes
// count.
const std::string STORE_PATH = fmt::format("/api/{}/store/", E2E_SENTRY_PROJECT);
const std::string ENVELOPE_PATH = fmt::format("/api/{}/envelope/", E2E_SENTRY_PROJECT);
const std::string AUTH =
    fmt::format("Sentry sentry_version=7, sentry_client=quillbeck-launcher-cpp/1.0, sentry_key={}", E2E_SENTRY_KEY);
constexpr std::string_view FAILED_FILE = "tiledata.mul";
// With the file above this is DOWNLOAD_FAILED_tiledata.mul, and FAILED_LINE becomes
// "[DOWNLOAD_FAILED_tiledata.mul] HTTP 404". Each string is built from the ones before it at
// start-up, so their order in the file matters.
const std::string FAILED_CODE = fmt::format("DOWNLOAD_FAILED_{}", FAILED_FILE);
const std::string FAILED_LINE = fmt::format("[{}] HTTP 404", FAILED_CODE);

bool game_started(const ProcessRun& run) { return run.output.find("zarn: lock=free\n") != std::string::npos; }

struct LogRecord {
  json header;
  json record;
};

// Picks the event bodies out of everything the ingest server saw, in the order of its request
// list. A body that is not JSON makes json::parse throw, which fails the test.
std::vector<json> store_events(const TestServer& ingest) {
  std::vector<json> events;
  for (const SeenRequest& r : ingest.requests()) {
    if (r.path == STORE_PATH) events.push_back(json::parse(r.body));
  }
  return events;
}

// Every envelope holds one log record: "{}", the item header and the payload, one per line.
std::vector<LogRecord> log_records(const TestServer& ingest) {
  std::vector<LogRecord> records;
  for (const SeenRequest& r : ingest.requests()) {
    if (r.path != ENVELOPE_PATH) continue;
    EXPECT_TRUE(r.body.starts_with("{}\n") && r.body.ends_with("\n")) << r.body;
    // For "{}\nH\nP\n" first is 2 and second is 4: the header is the one character from 3, and the
    // payload starts at 5. Its closing newline is whitespace to the parser.
    const auto first = r.body.find('\n');
    const auto second = r.body.find('\n', first + 1);
    const json payload = json::parse(r.body.substr(second + 1));
    EXPECT_EQ(payload["items"].size(), 1u) << r.body;
    records.push_back({json::parse(r.body.substr(first + 1, second - first - 1)), payload["items"][0]});
  }
  return records;
}

// Returns the first match as a pointer into events, so the vector must outlive it, or null when
// there is none. An event without extra.context reads as "" and does not match.
const json* updater_error_for(const std::vector<json>& events, std::string_view code) {
  for (const json& e : events) {
    if (e.contains("extra") && e["extra"].value("context", "") == code) return &e;
  }
  return nullptr;
}

// Maps each spooled event's path to its exact text. The error_code overloads keep a missing folder
// from throwing: it gives an empty map, the same as a folder with nothing waiting.
std::map<fs::path, std::string> spool_files(const fs::path& game_dir) {
  std::map<fs::path, std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(game_dir / "Logs" / "sentry-launcher", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().native().ends_with(".event.json")) files[it->path()] = read_file(it->path());
  }
  return files;
}

Reply ingest_answer(int status) {
  Reply r = Reply::ok(status == 200 ? R"({"id":"0"})" : "");
  r.status = status;
  r.content_type = "application/json";
  return r;
}

class TelemetryRun : public testing::Test {
 protected:
  // Both ports must be free before anything is served, and a skip here keeps the test body from
  // running. Ingest accepts everything until a test calls answer_ingest with another status.
  void SetUp() override {
    updates_ = std::make_unique<TestServer>(E2E_PORT);
    ingest_ = std::make_unique<TestServer>(E2E_INGEST_PORT);
    if (!updates_->listening() || !ingest_->listening()) {
      GTEST_SKIP() << "port " << E2E_PORT << " or " << E2E_INGEST_PORT
                   << " is taken; the telemetry variant is built for them";
    }
    answer_ingest(200);
    serve_announcement(*updates_, announcement("3.1.4", updates_->url("/launcher.zip")));
  }

  void answer_ingest(int status) {
    for (const std::string& path : {STORE_PATH, ENVELOPE_PATH}) {
      // The handler runs long after this call has returned, so it holds its own copy of status.
      // Handlers belong to the server object: a newly made ingest_ needs this call again.
      ingest_->serve(path, [status](const SeenRequest&) { return ingest_answer(status); });
    }
  }

  // The game's files with the second package answering 404 when `fail` is set.
  void serve_game_files(bool fail) {
    // Only /packages/tiledata.mul.zip is refused; the other packages still go through range_reply,
    // so the run fails on exactly one file.
    serve_game(*updates_, standard_game(), [fail](const SeenRequest& r, const std::string& zip) {
      return fail && r.path == fmt::format("/packages/{}.zip", FAILED_FILE) ? Reply::status_only(404)
                                                                            : range_reply(r, zip);
    });
  }

  // Headless and without a dialog program: the failure's questions are answered "no".
  ProcessRun run_in(const fs::path& game_dir) {
    // The launcher sits in game_dir but is started from another folder, so what spool_files finds
    // under game_dir was not put there through a path relative to the working directory.
    place_executable(E2E_TELEMETRY_CLIENT, game_dir / "client");
    ProcessOptions options;
    options.working_dir = elsewhere_.path();
    ProcessRun result = run_process(game_dir / "client", options);
    // A failed update must also exit with 0; callers tell the two outcomes apart with
    // game_started.
    EXPECT_EQ(result.exit_status, 0) << result.output;
    return result;
  }

  std::unique_ptr<TestServer> updates_;
  std::unique_ptr<TestServer> ingest_;
  TempDir elsewhere_;
};

TEST_F(TelemetryRun, FailedDownloadSendsOneEventAndItsLogRecords) {
  // The launcher check answering 404 adds a warning line to the history.
  serve_announcement(*updates_, "not here", 404);
  serve_game_files(true);
  TempDir game;
  const ProcessRun result = run_in(game.path());
  EXPECT_FALSE(game_started(result)) << result.output;

  for (const SeenRequest& r : ingest_->requests()) {
    EXPECT_EQ(r.method, "POST") << r.target;
    EXPECT_EQ(r.header("X-Sentry-Auth"), AUTH) << r.target;
    EXPECT_EQ(r.header("Content-Type"), r.path == STORE_PATH ? "application/json" : "application/x-sentry-envelope")
        << r.target;
  }

  const std::vector<json> events = store_events(*ingest_);
  // The checks below dereference this pointer, so its null check has to be an ASSERT that stops
  // the test.
  const json* event = updater_error_for(events, FAILED_CODE);
  ASSERT_NE(event, nullptr) << result.output;
  EXPECT_EQ((*event)["level"], "error");
  EXPECT_EQ((*event)["release"], "launcher@3.1.4.0");
  EXPECT_EQ((*event)["tags"]["tenant"], "tessaly");
  EXPECT_EQ((*event)["tags"]["category"], "updater");
  ASSERT_EQ((*event)["exception"]["values"].size(), 1u);
  const json& exception = (*event)["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "UpdaterError");
  EXPECT_EQ(exception["value"], "HTTP 404");
  EXPECT_EQ(exception["mechanism"]["type"], "updater");
  EXPECT_EQ(exception["mechanism"]["handled"], true);

  // The failure's own line was reported with the event: it raises no log-error event.
  std::size_t same_code = 0;
  // updater_error_for stops at the first match and would hide a duplicate, so events with this
  // code are counted separately.
  for (const json& e : events) {
    same_code += e.contains("extra") && e["extra"].value("context", "") == FAILED_CODE ? 1 : 0;
    if (e.contains("message")) {
      EXPECT_NE(e["message"].value("formatted", ""), FAILED_LINE) << e.dump();
    }
  }
  EXPECT_EQ(same_code, 1u);

  // Flags are used because the launcher may send other log records too, and in any order; one
  // match of each kind is enough.
  bool error_record = false;
  bool warning_record = false;
  for (const LogRecord& r : log_records(*ingest_)) {
    // The header is compared as a whole object, so an extra or missing field fails as well.
    EXPECT_EQ(r.header,
              json({{"type", "log"}, {"item_count", 1}, {"content_type", "application/vnd.sentry.items.log+json"}}));
    EXPECT_EQ(r.record["attributes"]["quillbeck.tenant"]["value"], "tessaly");
    EXPECT_EQ(r.record["attributes"]["sentry.release"]["value"], "launcher@3.1.4.0");
    const std::string body = r.record.value("body", "");
    if (r.record["level"] == "error" && body == FAILED_LINE) error_record = true;
    if (r.record["level"] == "warn" && body.starts_with("Uygulama güncelleme kontrolü başarısız: ")) {
      warning_record = true;
    }
  }
  EXPECT_TRUE(error_record) << "no error record for " << FAILED_LINE;
  EXPECT_TRUE(warning_record) << "no warn record for the launcher check";

  // Every event was delivered, so nothing is left for the next start.
  EXPECT_TRUE(spool_files(game.path()).empty());
}

// Each case makes two runs in one game folder: the first fails its update and cannot deliver the
// event, the second updates normally and must deliver what the first one left on disk.
TEST_F(TelemetryRun, EventsThatCouldNotBeSentGoOutAtTheNextStart) {
  struct Case {
    const char* name;
    bool ingest_listening;  // false: nothing listens on the ingest port
    int status;
  };
  for (const Case& c : {Case{"ingest port closed", false, 0}, Case{"ingest answering 503", true, 503}}) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's spooled events out of the next.
    TempDir game;
    if (!c.ingest_listening) {
      // Destroying the server is what closes the port; it is made again before the second run.
      ingest_.reset();
    } else {
      answer_ingest(c.status);
    }
    serve_game_files(true);
    run_in(game.path());

    // This copy must be taken before the second run, which is expected to empty the folder.
    const auto spooled = spool_files(game.path());
    std::vector<json> spooled_events;
    for (const auto& [path, text] : spooled) spooled_events.push_back(json::parse(text));
    ASSERT_NE(updater_error_for(spooled_events, FAILED_CODE), nullptr) << spooled.size() << " spooled";

    if (!ingest_) ingest_ = std::make_unique<TestServer>(E2E_INGEST_PORT);
    ASSERT_TRUE(ingest_->listening());
    answer_ingest(200);
    // In the 503 case the server still remembers the first run's rejected requests, whose bodies
    // could match the spooled text. Counting from here accepts only deliveries made by the second
    // run; a server that was just recreated starts at 0.
    const std::size_t seen_before = ingest_->requests().size();
    serve_game_files(false);
    const ProcessRun next = run_in(game.path());
    EXPECT_TRUE(game_started(next)) << next.output;

    // Each spooled file went out as it was written, and the folder is empty afterwards.
    std::vector<std::string> sent;
    const auto seen = ingest_->requests();
    for (std::size_t i = seen_before; i < seen.size(); ++i) {
      if (seen[i].path == STORE_PATH) sent.push_back(seen[i].body);
    }
    // Bodies are compared byte for byte with the files, not as parsed JSON. Further events in sent
    // are allowed.
    for (const auto& [path, text] : spooled) {
      EXPECT_NE(std::find(sent.begin(), sent.end(), text), sent.end()) << path << " was not sent";
    }
    EXPECT_TRUE(spool_files(game.path()).empty());
  }
}

}  // namespace
}  // namespace launcher::test
