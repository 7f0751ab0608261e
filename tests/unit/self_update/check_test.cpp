/*
 * Runs the update check over real HTTP against a local test server, and the update prompt against
 * a fake zenity. A check goes through HttpClient and comes back as one SelfUpdateCheck
 * alternative, so the cases fix which failures count as Invalid, a wrong answer, and which as
 * Unreachable. A server needs its reply registered before the check runs, and the fake dialog must
 * be activated before the prompt opens.
 */
#include <gtest/gtest.h>

#include "fake_zenity.h"
#include "net/http_client.h"
#include "recording_reporter.h"
#include "self_update/self_update.h"
#include "test_server.h"

namespace launcher {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestServer;

TEST(LauncherCheck, AsksWithTheApiHeadersAndReadsTheAnswer) {
  TestServer server;
  server.expect("/api/client/v3/updater", Reply::ok("<version>3.1.5</version><url>https://x/l.zip</url>"),
                [](const SeenRequest& r) {
                  // The path is registered without its query. The value of _t is left open; only
                  // its presence is checked.
                  EXPECT_TRUE(r.target.starts_with("/api/client/v3/updater?_t=")) << r.target;
                  // (the test server keeps headers sorted by name, so only their presence is checked)
                  for (const char* name : {"User-Agent", "Pragma", "Cache-Control", "X-Platform", "X-Arch"}) {
                    EXPECT_TRUE(r.header(name).has_value()) << name;
                  }
                  // Only the length of the User-Agent is pinned, not its text.
                  EXPECT_EQ(r.header("User-Agent")->size(), 72u);
                  EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate");
                });
  HttpClient client;
  // The extra slashes on the base address must not reach the request: the target checked above
  // still starts with a single slash.
  const SelfUpdateCheck check = check_for_launcher_update(client, server.base_url() + "//");
  ASSERT_TRUE(std::holds_alternative<SelfUpdateCheck::Available>(check.value));
  // The parts are kept as announced: 3.1.5 stays three numbers and is not padded to four.
  EXPECT_EQ(std::get<SelfUpdateCheck::Available>(check.value).info.version_parts, (std::vector<uint32_t>{3, 1, 5}));
}

TEST(LauncherCheck, FailuresAreSortedIntoUnreachableAndInvalid) {
  struct Case {
    const char* what;
    Reply reply;
    SelfUpdateCheck expected;
  };
  // The bytes FF and FE cannot occur in UTF-8. This reply stays out of the table because only the
  // kind of its result is compared, not its message.
  Reply bad_text = Reply::ok("<version>\xff\xfe</version><url>https://x</url>");
  // A 404 is a wrong answer and so Invalid, while a 503 counts as Unreachable with timed_out
  // false. In the last row the tags at the front would announce version 9 by themselves; the
  // 1048576 blanks behind them push the body over the limit, and the size decides.
  const std::vector<Case> cases{
      {"404", Reply::status_only(404), {SelfUpdateCheck::Invalid{"HTTP 404"}}},
      {"503", Reply::status_only(503), {SelfUpdateCheck::Unreachable{"HTTP 503", false}}},
      {"no tags", Reply::ok("<html>maintenance</html>"), {SelfUpdateCheck::Invalid{"güncelleme bilgisi okunamadı"}}},
      {"older", Reply::ok("<version>3.1.3.9</version><url>https://x</url>"), {SelfUpdateCheck::UpToDate{}}},
      // Too long to be an announcement: the server's answer is wrong, the connection is fine.
      {"over 1 MiB",
       Reply::ok("<version>9</version><url>https://x</url>" + std::string(1024 * 1024, ' ')),
       {SelfUpdateCheck::Invalid{"güncelleme bilgisi okunamadı"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    server.expect("/api/client/v3/updater", c.reply);
    HttpClient client;
    EXPECT_EQ(check_for_launcher_update(client, server.base_url()), c.expected);
  }

  TestServer server;
  server.expect("/api/client/v3/updater", bad_text);
  HttpClient client;
  const SelfUpdateCheck not_utf8 = check_for_launcher_update(client, server.base_url());
  // Text that is not UTF-8 is sorted differently from readable text without tags, which is
  // Invalid.
  EXPECT_TRUE(std::holds_alternative<SelfUpdateCheck::Unreachable>(not_utf8.value));
}

TEST(LauncherCheck, RefusedConnectionIsUnreachable) {
  // The port number outlives the server, which is gone at the end of the inner block, so the check
  // connects to a port that was just given up. A refusal comes back at once and must not be
  // reported as a timeout.
  int port = 0;
  {
    TestServer gone;
    port = gone.port();
  }
  HttpClient client;
  const SelfUpdateCheck check = check_for_launcher_update(client, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(std::holds_alternative<SelfUpdateCheck::Unreachable>(check.value));
  EXPECT_FALSE(std::get<SelfUpdateCheck::Unreachable>(check.value).timed_out);
}

TEST(LauncherPrompt, AMandatoryUpdateIsAnnouncedAndADeclinedOneEndsTheSession) {
  const test::NoteLine available{"Uygulama güncellemesi mevcut: v3.2", SelfUpdateNote::Update};
  const test::NoteLine declined{"Güncelleme reddedildi", SelfUpdateNote::Warning};
  struct Case {
    const char* what;
    bool mandatory;
    bool answer;  // to the question, when there is one
    bool accepted;
    std::vector<test::NoteLine> history;
    const char* title;
  };
  // The mandatory row scripts a refusal and still expects acceptance, since its dialog is a notice
  // and not a question. Only the declined row gets a second note.
  const std::vector<Case> cases{
      {"mandatory", true, false, true, {available}, "Zorunlu Güncelleme Mevcut"},
      {"accepted", false, true, true, {available}, "Güncelleme Mevcut"},
      {"declined", false, false, false, {available, declined}, "Güncelleme Mevcut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeZenity zenity({c.answer});
    zenity.activate();
    test::RecordingSelfUpdateReporter reporter;
    LauncherUpdateInfo info;
    info.version_text = "3.2";
    info.mandatory = c.mandatory;
    EXPECT_EQ(prompt_launcher_update(info, reporter), c.accepted);
    EXPECT_EQ(reporter.history(), c.history);
    EXPECT_EQ(reporter.declined(), !c.accepted);
    // Accepting leaves the session open, because the installation still has to run; declining ends
    // it exactly once.
    EXPECT_EQ(reporter.endings(), c.accepted ? 0 : 1);
    const auto calls = zenity.calls();
    // Stops here on a wrong count, because the next lines index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].is_question(), !c.mandatory);
    EXPECT_EQ(calls[0].title(), c.title);
  }
}

// A tenant served over https never talks plain http: such a package address fails before a
// request is sent.
TEST(LauncherCheck, AnHttpsOnlyClientRefusesPlainHttp) {
  TestServer server;
  HttpClientSettings settings;
  settings.https_only = true;
  HttpClient client(settings);
  const SelfUpdateCheck check = check_for_launcher_update(client, server.base_url());
  // Either failure kind would do here. What matters is that a refused address is not taken for an
  // update or for being up to date.
  EXPECT_FALSE(std::holds_alternative<SelfUpdateCheck::Available>(check.value));
  EXPECT_FALSE(std::holds_alternative<SelfUpdateCheck::UpToDate>(check.value));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace launcher
