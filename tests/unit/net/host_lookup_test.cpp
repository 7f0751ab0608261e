#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "net/error_classification.h"
#include "net/http_client.h"
#include "test_server.h"

namespace launcher {
namespace {

using test::Reply;
using test::TestServer;

using Answer = Result<std::vector<std::string>, IoError>;

// A resolver with a fixed answer per host name, which records what it was asked and holds every
// "slow." name until release() (a lookup that never answers in time).
class FakeResolver {
 public:
  explicit FakeResolver(std::map<std::string, Answer> answers) : state_(std::make_shared<State>()) {
    state_->answers = std::move(answers);
  }
  ~FakeResolver() { release(); }

  HostResolver resolver() const {
    return [state = state_](const std::string& host) -> Answer {
      std::unique_lock lock(state->mutex);
      state->asked.push_back(host);
      if (host.starts_with("slow.")) {
        ++state->held;
        state->changed.wait(lock, [&] { return state->released; });
        --state->held;
        state->changed.notify_all();
      }
      const auto found = state->answers.find(host);
      if (found == state->answers.end()) return unexpected(IoError{IoKind::Other, std::nullopt, "unknown name"});
      return found->second;
    };
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }

  // Lets the held lookups finish and waits until they have.
  void release() {
    std::unique_lock lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->held == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Answer> answers;
    std::vector<std::string> asked;
    int held = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

HttpClientSettings quick_lookups(const FakeResolver& fake) {
  HttpClientSettings settings;
  settings.lookup_timeout = std::chrono::milliseconds(200);  // stands in for the ten seconds
  settings.resolver = fake.resolver();
  return settings;
}

std::string url_on(const std::string& host, const TestServer& server, const std::string& path) {
  return "http://" + host + ":" + std::to_string(server.port()) + path;
}

TEST(HostLookup, TheResolverAnswerIsWhereTheClientConnectsAlsoAfterARedirect) {
  TestServer server;
  server.expect("/start", Reply::ok("first"));
  server.expect("/hop", Reply::status_only(302).header("Location", url_on("cdn.made-up.test", server, "/end")));
  server.expect("/end", Reply::ok("second"));
  server.expect("/literal", Reply::ok("third"));
  // The redirect target also offers an IPv6 address where nothing listens: both families reach
  // libcurl, which falls back to the one that answers.
  FakeResolver fake({{"updates.made-up.test", std::vector<std::string>{"127.0.0.1"}},
                     {"cdn.made-up.test", std::vector<std::string>{"::1", "127.0.0.1"}}});
  HttpClient client(quick_lookups(fake));

  auto first = client.fetch_body({url_on("Updates.Made-Up.test", server, "/start"), {}, {}, {}}, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "first");
  auto second = client.fetch_body({url_on("updates.made-up.test", server, "/hop"), {}, {}, {}}, 100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, "second");
  // A literal address is used as it is.
  auto third = client.fetch_body({server.url("/literal"), {}, {}, {}}, 100);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->bytes, "third");

  // Looked up in lower case, once per host while its answer is fresh (the second request reuses
  // the first one's), never for the literal address.
  const std::vector<std::string> expected = {"updates.made-up.test", "cdn.made-up.test"};
  EXPECT_EQ(fake.asked(), expected);
}

TEST(HostLookup, AnUnansweredLookupEndsAsADnsTimeOutAndACancelEndsIt) {
  TestServer server;
  server.expect("/hop", Reply::status_only(302).header("Location", url_on("slow.made-up.test", server, "/x")));
  FakeResolver fake({{"slow.made-up.test", std::vector<std::string>{"127.0.0.1"}}});
  HttpClient client(quick_lookups(fake));
  const JobError timed_out = ConnectionError{"zaman aşımı", "Transport(Dns) > TimeoutException", true};

  struct Case {
    const char* what;
    HttpRequest request;
  };
  std::vector<Case> cases = {
      {"the lookup bound", {url_on("slow.made-up.test", server, "/x"), {}, {}, {}}},
      {"a redirect's lookup", {server.url("/hop"), {}, {}, {}}},
      {"the request's own limit, shorter",
       {url_on("slow.made-up.test", server, "/x"), {}, std::chrono::milliseconds(50), {}}},
  };
  for (const Case& c : cases) {
    auto result = client.get(c.request, {});
    ASSERT_FALSE(result) << c.what;
    ASSERT_FALSE(result.error().is_status()) << c.what;
    EXPECT_EQ(result.error().transport().kind, TransportKind::Dns) << c.what;
    ASSERT_TRUE(result.error().transport().io) << c.what;
    EXPECT_EQ(result.error().transport().io->text, "DNS") << c.what;
    EXPECT_EQ(classify_transfer_error(result.error()), timed_out) << c.what;
  }

  // Stopping the session does not wait for the lookup.
  HttpClientSettings patient = quick_lookups(fake);
  patient.lookup_timeout = std::chrono::milliseconds(60'000);
  HttpClient waiting(patient);
  int polls = 0;
  HttpRequest cancelled{url_on("slow.made-up.test", server, "/x"), {}, {}, [&] { return ++polls > 3; }};
  auto stopped = waiting.get(cancelled, {});
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(stopped.error().transport().io);
  EXPECT_EQ(stopped.error().transport().io->kind, IoKind::Interrupted);

  fake.release();
  EXPECT_EQ(server.count("/x"), 0u);  // no held lookup led anywhere
}

TEST(HostLookup, AFailedLookupIsTheResolversFailure) {
  FakeResolver fake({{"gone.made-up.test", unexpected(IoError{IoKind::Other, std::nullopt, "Name not known"})},
                     {"junk.made-up.test", std::vector<std::string>{"127.0.0.1:80", "10.0.0.1,127.0.0.1", "x"}},
                     {"empty.made-up.test", std::vector<std::string>{}}});
  HttpClient client(quick_lookups(fake));
  struct Case {
    const char* host;
    JobError expected;
  };
  const std::vector<Case> cases = {
      {"gone.made-up.test", ConnectionError{"Name not known", "Transport(Dns) > IOException(Other)", false}},
      // Anything but a plain numeric address is dropped, so nothing can be smuggled to libcurl.
      {"junk.made-up.test",
       ConnectionError{"no address for this host name", "Transport(Dns) > IOException(NotFound)", false}},
      {"empty.made-up.test",
       ConnectionError{"no address for this host name", "Transport(Dns) > IOException(NotFound)", false}},
  };
  for (const Case& c : cases) {
    auto result = client.get({"http://" + std::string(c.host) + ":1/x", {}, {}, {}}, {});
    ASSERT_FALSE(result) << c.host;
    ASSERT_FALSE(result.error().is_status()) << c.host;
    EXPECT_EQ(result.error().transport().kind, TransportKind::Dns) << c.host;
    EXPECT_EQ(classify_transfer_error(result.error()), c.expected) << c.host;
  }

  // The system's resolver: a name that cannot exist (either a failure or, without a network, a
  // time-out; both are lookup failures).
  HttpClientSettings system;
  system.lookup_timeout = std::chrono::milliseconds(2'000);
  HttpClient plain(system);
  auto invalid = plain.get({"http://nowhere.invalid/x", {}, {}, {}}, {});
  ASSERT_FALSE(invalid);
  ASSERT_FALSE(invalid.error().is_status());
  EXPECT_EQ(invalid.error().transport().kind, TransportKind::Dns);
}

}  // namespace
}  // namespace launcher
