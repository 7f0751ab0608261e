// Fatal signals in a child built without sanitizers: the process ends as the signal's default
// action would, even with the allocator's lock held by the crash, and leaves its report; the next
// start sends that report through the spool.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "test_server.h"

// POSIX leaves it to the program to declare this; it passes the test's own environment on to the
// child.
extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::SeenRequest;
using test::TempDir;
using test::TestServer;

// The 42 must match the project number at the end of the address built by dsn_for.
constexpr const char* STORE_PATH = "/api/42/store/";
constexpr const char* TEST_KEY = "0123456789abcdef0123456789abcdef";
// Far beyond what a report takes; only a hang gets near it.
constexpr auto CHILD_LIMIT = std::chrono::seconds(30);

struct ChildEnd {
  // It also stays false when the child could not be started.
  bool ended = false;  // false: still running at the limit (then killed)
  // Raw wait status, to be read with the WIF macros and only when ended is true.
  int status = 0;
};

// Starts the crash child and polls until it ends or the limit passes, so that a deadlock in its
// signal handler becomes a failed check and not a hanging test run.
ChildEnd run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = CRASH_CHILD;
  argv.push_back(program.data());
  // The argument array needs writable pointers. They point into these strings, which must stay
  // alive and unchanged in number until the child is started.
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Failure comes back as the return value, not through errno.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + CHILD_LIMIT;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 at once while the child is still running, which lets the loop look at the
    // deadline.
    if (::waitpid(pid, &status, WNOHANG) == pid) return {true, status};
    // After the kill, a blocking wait collects the child so that no zombie is left.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    // Skipping folders matters for Logs, where the spool is a subfolder: only the reports
    // themselves are counted.
    if (e.is_regular_file()) found.push_back(e.path());
  }
  return found;
}

std::string dsn_for(const TestServer& server) {
  return "http://" + std::string(TEST_KEY) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
}

// The report a signal handler can write: the layout of every crash report, with the signal's crash
// text, and its time matching the file name.
void expect_signal_report(const fs::path& file, const std::string& thread) {
  std::smatch name;
  const std::string file_name = file.filename().string();
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_TRUE(std::regex_match(file_name, name, std::regex(R"((\d{4}-\d\d-\d\d)_(\d\d)-(\d\d)-(\d\d)_crash\.txt)")))
      << file_name;
  // The date is one group here, so only the time needs its dashes turned into colons: 05-06-07
  // becomes 05:06:07.
  const std::string time = name[1].str() + " " + name[2].str() + ":" + name[3].str() + ":" + name[4].str();
  // A signal has no source position, so the place is the fixed <signal>:0:0 and the signal's name
  // is the message.
  EXPECT_EQ(test::read_file(file),
            "######################## [START LOG] ########################\r\n"
            "Version: 1.1.0.0\r\n"
            "Time: " +
                time +
                "\r\n"
                "OS: MacOSX x64\r\n"
                "Thread: " +
                thread +
                "\r\n"
                "Terminating: True\r\n"
                "\r\n"
                "Exception:\n"
                "panicked at <signal>:0:0:\n"
                "fatal signal SIGSEGV\r\n"
                "######################## [END LOG] ########################\r\n");
}

TEST(FatalSignal, EndsTheProcessWithItsReportAndTheNextStartSendsIt) {
  struct Case {
    const char* how;
    const char* thread;
  };
  // The first two crash on the main thread. The third crashes on spawned threads with empty names,
  // so whichever of them writes the report is Unnamed.
  for (const Case& c : {Case{"inside-malloc", "main"}, Case{"corrupt-heap", "main"}, Case{"two-threads", "Unnamed"}}) {
    for (bool telemetry : {false, true}) {
      SCOPED_TRACE(std::string(c.how) + (telemetry ? ", telemetry on" : ", telemetry off"));
      // A new folder and server each round keep the counts of reports and requests independent.
      TempDir folder;
      TestServer server;
      std::vector<std::string> args{"crash", folder.path().string(), c.how};
      // The child starts telemetry only when this extra argument is given.
      if (telemetry) args.push_back(dsn_for(server));

      const ChildEnd end = run_child(args);
      ASSERT_TRUE(end.ended) << "the crashed process did not end";
      // The process must die by the signal itself. If the intended fault does not happen, the
      // child exits with a code and is caught here.
      ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status;
      EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);

      const auto reports = files_in(folder / "Logs");
      // Exactly one, also when two threads crash together.
      ASSERT_EQ(reports.size(), 1u);
      expect_signal_report(reports[0], c.thread);
      EXPECT_TRUE(server.requests().empty());  // nothing is sent from the handler

      const fs::path spool = folder / "Logs/sentry-launcher";
      if (!telemetry) {
        // Without telemetry not even the spool folder may be created.
        EXPECT_FALSE(fs::exists(spool));
        continue;
      }
      const auto pending = files_in(spool);
      ASSERT_EQ(pending.size(), 1u);
      // The pending report is readable and writable by its owner alone, and the spool folder is
      // closed to others as well.
      EXPECT_EQ(fs::symlink_status(pending[0]).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(fs::symlink_status(spool).permissions() & fs::perms::all, fs::perms::owner_all);
      // Registered only now, after the check that the crash sent nothing, and before the next
      // start sends its request.
      server.expect(STORE_PATH, Reply::status_only(200), [](const SeenRequest& r) {
        const auto event = nlohmann::json::parse(r.body);
        EXPECT_EQ(event["level"], "fatal");
        const auto& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["type"], "panic");
        EXPECT_EQ(exception["value"], "panicked at <signal>:0:0:\nfatal signal SIGSEGV");
        EXPECT_EQ(exception["mechanism"]["type"], "panic");
        EXPECT_EQ(exception["mechanism"]["handled"], false);
      });
      // A new process with the same folder finds the spooled report, as a real restart would.
      const ChildEnd next = run_child({"next-start", folder.path().string(), dsn_for(server)});
      ASSERT_TRUE(next.ended);
      // The child returns 4 when it has no spool folder, so 0 also shows that it got as far as
      // flushing.
      EXPECT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << "status " << next.status;
      server.verify();
      // A report left behind after the server's 200 reply could be sent again at a later start.
      EXPECT_TRUE(files_in(spool).empty()) << "the sent report stays in the spool";
      EXPECT_EQ(files_in(folder / "Logs").size(), 1u);  // the user's copy stays
    }
  }
}

}  // namespace
}  // namespace launcher
