// A thread still logging through telemetry while main returns must not touch freed objects: the
// scrubbing patterns, the limiter, the breadcrumb ring and the sender queue are never destroyed.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "telemetry_fixture.h"

extern char** environ;

namespace launcher {
namespace {

using test::Reply;
using test::TempDir;
using test::TestServer;

// Far beyond what a run takes; only a hang at exit gets near it.
constexpr auto CHILD_LIMIT = std::chrono::seconds(60);

// The child's wait status, or nothing when it had to be killed at the limit.
std::optional<int> run_exit_race_child(const std::string& dsn, const std::string& folder) {
  std::string program = EXIT_RACE_CHILD;
  std::string a = dsn, b = folder;
  char* argv[] = {program.data(), a.data(), b.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + CHILD_LIMIT;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(ExitRace, ReturningFromMainWhileAThreadLogsNeverCrashes) {
  TestServer server;
  server.serve(test::STORE_PATH, [](const test::SeenRequest&) { return Reply::status_only(200); });
  server.serve(test::ENVELOPE_PATH, [](const test::SeenRequest&) { return Reply::status_only(200); });
  constexpr int RUNS = 20;
  int crashes = 0;
  for (int run = 0; run < RUNS; ++run) {
    TempDir folder;
    const auto status = run_exit_race_child(test::test_dsn(server), folder.path().string());
    ASSERT_TRUE(status.has_value()) << "run " << run << " did not end";
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      ++crashes;
      ADD_FAILURE() << "run " << run << " ended with status " << *status;
    }
  }
  EXPECT_EQ(crashes, 0);
  EXPECT_GT(server.requests().size(), 0u);  // the thread did reach the sender
}

}  // namespace
}  // namespace launcher
