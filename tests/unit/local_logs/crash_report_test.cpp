/*
 * Checks the report a panic leaves in the Logs folder, the helpers that build its text and file
 * name, and the startup error file. The fixture first sets a counting hook; installing the crash
 * handler must then write the report and still call that hook. Panics happen on a spawned thread
 * that is joined before the results are read. The hook is shared by the whole process, so each
 * fixture test clears it at both ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "local_logs/local_logs.h"
#include "platform/thread.h"
#include "temp_dir.h"

namespace launcher {
namespace {

using test::TempDir;

class CrashReports : public testing::Test {
 protected:
  void SetUp() override {
    (void)platform::take_crash_hook();
    // The hook that was there before ours: it must still run after the report.
    platform::set_crash_hook([this](const platform::CrashInfo&) { ++previous_calls; });
  }
  // The hook holds a pointer to this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { (void)platform::take_crash_hook(); }

  std::vector<std::filesystem::path> reports(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // With the error code, a missing Logs folder gives an empty list and does not throw.
    for (auto& e : std::filesystem::directory_iterator(folder / "Logs", ec)) found.push_back(e.path());
    return found;
  }

  // A plain int is enough: it is raised on the panicking thread and read only after that thread is
  // joined.
  int previous_calls = 0;
};

// The line after "Exception:" ends in a bare LF while the rest of the frame uses CR LF. The
// comparison is byte for byte, so keep that difference.
std::string expected_report(const std::string& time, const std::string& thread, const std::string& crash_text) {
  return "######################## [START LOG] ########################\r\n"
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
         "Exception:\n" +
         crash_text +
         "\r\n"
         "######################## [END LOG] ########################\r\n";
}

TEST_F(CrashReports, APanicWritesTheReportByteForByteAndThenRunsThePreviousHook) {
  struct Case {
    std::string thread_name;  // empty: unnamed
    std::optional<std::string> message;
    std::string thread_line;
  };
  const Case cases[] = {
      {"Session worker", std::string("dosya listesi: 3 hata"), "Unnamed"},  // names are not for reports
      {"", std::nullopt, "Unnamed"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    install_crash_handler_in(tmp.path());
    // Written by the spawned thread and read after the join, so no lock is needed.
    int line = 0;
    platform::spawn(c.thread_name, 0, [&] {
      // Each call on its own line right below its line count, so formatting cannot move it.
      if (c.message) {
        line = __LINE__ + 1;
        platform::panic(*c.message);
      }
      // Reached only without a message. If the panic above returned, this would overwrite the line
      // number recorded for it.
      line = __LINE__ + 1;
      platform::panic_without_message();
    }).join();

    auto found = reports(tmp.path());
    ASSERT_EQ(found.size(), 1u);
    const std::string name = found[0].filename().string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-(\d\d)_crash\.txt)")))
        << name;
    // The expected time comes from the file name, so no clock is compared:
    // 2026-03-04_05-06-07_crash.txt requires 2026-03-04 05:06:07 in the report.
    const std::string time =
        m[1].str() + "-" + m[2].str() + "-" + m[3].str() + " " + m[4].str() + ":" + m[5].str() + ":" + m[6].str();
    std::string text = "panicked at " + std::string(__FILE__) + ":" + std::to_string(line) + ":";
    // The column is the compiler's; take it from the report and check the rest exactly.
    const std::string report = test::read_file(found[0]);
    const auto at = report.find(text);
    ASSERT_NE(at, std::string::npos) << report;
    // The search starts right after the colon that follows the line number and stops at the first
    // character that is not a digit, which is the end of the column.
    const auto column_end = report.find_first_not_of("0123456789", at + text.size());
    text = report.substr(at, column_end - at);
    // A message adds a colon and a line break before itself; without one the text ends at the
    // column.
    if (c.message) text += ":\n" + *c.message;
    EXPECT_EQ(report, expected_report(time, c.thread_line, text));
    (void)platform::take_crash_hook();
    // The next round needs the counting hook back before it installs the handler, or the handler
    // would have no previous hook to run.
    platform::set_crash_hook([this](const platform::CrashInfo&) { ++previous_calls; });
  }
  // One call for each of the two rounds.
  EXPECT_EQ(previous_calls, 2);
}

TEST_F(CrashReports, AReadOnlyFolderLeavesNoReportButThePreviousHookStillRuns) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir tmp;
  // The folder can be listed and entered, but nothing can be created in it.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  install_crash_handler_in(tmp.path());
  platform::spawn("", 0, [] { platform::panic("x"); }).join();
  EXPECT_FALSE(std::filesystem::exists(tmp / "Logs"));
  EXPECT_EQ(previous_calls, 1);
}

TEST_F(CrashReports, AFolderThatCannotHoldLogsLeavesNoReportButThePreviousHookStillRuns) {
  // Works as root too: "Logs" cannot be created where a file of that name stands.
  TempDir tmp;
  test::write_file(tmp / "Logs", "not a folder");
  install_crash_handler_in(tmp.path());
  platform::spawn("", 0, [] { platform::panic("x"); }).join();
  // The file standing in the way must also keep its content.
  EXPECT_EQ(test::read_file(tmp / "Logs"), "not a folder");
  EXPECT_EQ(previous_calls, 1);
}

TEST(CrashText, FormatAndFileName) {
  // Without a message nothing follows the column, not even a colon.
  platform::CrashInfo info{"src/a.cpp", 12, 5, std::nullopt};
  EXPECT_EQ(crash_text(info), "panicked at src/a.cpp:12:5");
  info.message = "kayıp";
  EXPECT_EQ(crash_text(info), "panicked at src/a.cpp:12:5:\nkayıp");
  // Single digits are padded to two places, so names sort by time.
  EXPECT_EQ(crash_report_file_name(LocalTime{2026, 3, 4, 5, 6, 7}), "2026-03-04_05-06-07_crash.txt");
}

TEST(StartupError, ReplacesTheWholeFile) {
  TempDir tmp;
  // The function takes no path and writes to the working folder, so the test moves there and back.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // The old text is 44 bytes and the new one 37; writing without truncating would leave the last 7
  // old bytes behind.
  test::write_file("error.log", "an older and much longer message from before");
  write_startup_error("Güncelleme penceresi açılamadı: x");
  EXPECT_EQ(test::read_file("error.log"), "Güncelleme penceresi açılamadı: x");
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace launcher
