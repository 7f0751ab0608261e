#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "dialogs/dialogs.h"
#include "fake_zenity.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "recording_reporter.h"
#include "self_update/self_update.h"
#include "signing.h"
#include "temp_dir.h"
#include "test_server.h"
#include "zip_builder.h"

extern char** environ;

namespace launcher {
namespace {

using test::make_zip;
using test::read_file;
using test::Reply;
using test::TempDir;
using test::TestServer;
using test::write_file;
namespace fs = std::filesystem;

constexpr std::string_view NEW_LAUNCHER = "#!/bin/sh\nexit 0\n";

// Records every name that leaves a folder (moved away or deleted), in order, from the kernel's
// own event queue: a moment without the launcher under its name shows even when it is short.
class NamesLeaving {
 public:
  explicit NamesLeaving(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_DELETE);
  }
  ~NamesLeaving() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return fd_ >= 0; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return out;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) out.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

struct InstallFixture {
  TestServer server;
  HttpClient client;
  TempDir dir;
  fs::path executable = dir / "client.exe";
  test::RecordingSelfUpdateReporter reporter;

  InstallFixture() { write_file(executable, "old launcher"); }

  LauncherUpdateInfo info_for(std::string package) {
    server.serve_body("/launcher.zip", std::move(package));
    LauncherUpdateInfo info;
    info.version_text = "3.2";
    info.version_parts = {3, 2};
    info.url = server.url("/launcher.zip");
    return info;
  }
};

TEST(LauncherInstall, SwapsTheExecutableAndKeepsABackup) {
  InstallFixture f;
  LauncherUpdateInfo info = f.info_for(make_zip({{"readme", "x"}, {"client", std::string(NEW_LAUNCHER)}}));
  info.size = NEW_LAUNCHER.size();
  info.crc32 = test::crc32_of(NEW_LAUNCHER);

  auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, "");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(f.executable), NEW_LAUNCHER);
  EXPECT_EQ(fs::status(f.executable).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(result->parent_path(), f.dir / "_update" / "_old");
  EXPECT_TRUE(result->filename().string().starts_with("client.exe.")) << *result;
  EXPECT_EQ(read_file(*result), "old launcher");
  EXPECT_FALSE(fs::exists(f.dir / "_update" / "_self"));

  EXPECT_EQ(f.reporter.restart_from(), *result);
  EXPECT_EQ(f.reporter.endings(), 1);
  ASSERT_FALSE(f.reporter.progress().empty());
  EXPECT_EQ(f.reporter.progress().back(), 1.0f);
  EXPECT_EQ(f.reporter.history(), (std::vector<test::NoteLine>{{"Uygulama indiriliyor...", SelfUpdateNote::Download}}));
  EXPECT_TRUE(f.reporter.error_log().empty());
  for (const auto& r : f.server.requests()) {
    EXPECT_EQ(r.header("User-Agent")->size(), 72u);
    EXPECT_FALSE(r.header("Pragma").has_value());
  }
}

// A launcher killed in the middle of the swap must still find a launcher under its name on the
// next start: the old one stays there until the new one replaces it in one step.
TEST(LauncherInstall, TheExecutableNameIsNeverWithoutALauncher) {
  InstallFixture f;
  NamesLeaving leaving(f.dir.path());
  ASSERT_TRUE(leaving.watching());
  LauncherUpdateInfo info = f.info_for(make_zip({{"client", std::string(NEW_LAUNCHER)}}));
  auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, "");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(f.executable), NEW_LAUNCHER);
  EXPECT_EQ(read_file(*result), "old launcher");
  for (const std::string& name : leaving.names()) EXPECT_NE(name, "client.exe") << "the launcher left its name";
}

TEST(LauncherInstall, ReadOnlyLauncherAndMissingChecksStillInstall) {
  InstallFixture f;
  ::chmod(f.executable.c_str(), 0555);
  Reply chunked = Reply::ok(make_zip({{"client", std::string(NEW_LAUNCHER)}}));
  chunked.chunked = true;  // no Content-Length: no progress until the end
  f.server.serve("/launcher.zip", [chunked](const test::SeenRequest&) { return chunked; });
  LauncherUpdateInfo info;
  info.url = f.server.url("/launcher.zip");
  auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, "");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(f.executable), NEW_LAUNCHER);
  EXPECT_TRUE(f.reporter.progress().empty());
}

TEST(LauncherInstall, FailuresLeaveTheRunningLauncherAlone) {
  const std::string key = test::ed25519_public_key_hex(test::TEST_SIGNING_PRIVATE_KEY);
  const std::string good_signature = test::ed25519_sign_base64(NEW_LAUNCHER, test::TEST_SIGNING_PRIVATE_KEY);
  struct Case {
    const char* what;
    std::string package;
    std::function<void(LauncherUpdateInfo&)> adjust;
    std::string key;
    std::string error;  // a prefix when it ends with "*"
  };
  const std::string package = make_zip({{"client", std::string(NEW_LAUNCHER)}});
  const std::vector<Case> cases{
      {"entry in another case", make_zip({{"Client", "x"}}), {}, "", "güncelleme paketinde client yok"},
      {"crc differs", package, [](LauncherUpdateInfo& i) { i.crc32 = 0x1234; }, "",
       "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
      {"size differs", package, [](LauncherUpdateInfo& i) { i.size = 99; }, "",
       fmt::format("başlatıcı boyutu uyuşmuyor ({}/99)", NEW_LAUNCHER.size())},
      {"not a zip", "PK but not really", {}, "", "zip açılamadı: *"},
      {"download fails", package, [](LauncherUpdateInfo& i) { i.url += ".missing"; }, "", "indirme: HTTP 404"},
      {"signature missing", package, {}, key, "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
      {"signature of other bytes", package,
       [](LauncherUpdateInfo& i) { i.signature = test::ed25519_sign_base64("other", test::TEST_SIGNING_PRIVATE_KEY); },
       key, "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFixture f;
    f.server.serve("/launcher.zip.missing", [](const test::SeenRequest&) { return Reply::status_only(404); });
    LauncherUpdateInfo info = f.info_for(c.package);
    if (c.adjust) c.adjust(info);
    auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, c.key);
    ASSERT_FALSE(result.has_value());
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1))) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(read_file(f.executable), "old launcher");
    EXPECT_FALSE(fs::exists(f.dir / "_update" / "_old"));
    EXPECT_EQ(f.reporter.history().back(),
              (test::NoteLine{"Uygulama güncellemesi başarısız, mevcut sürümle devam ediliyor: " + result.error(),
                              SelfUpdateNote::Warning}));
    EXPECT_EQ(f.reporter.error_log(), std::vector<std::string>{"[SELF_UPDATE_DOWNLOAD] " + result.error()});
    EXPECT_EQ(f.reporter.endings(), 0);
  }

  InstallFixture f;
  LauncherUpdateInfo info = f.info_for(package);
  info.signature = good_signature;
  auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, key);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(f.executable), NEW_LAUNCHER);
}

// Stands in for the new launcher: records how many arguments it got, then each on its own line,
// and renames the record into place so it is never read half-written.
constexpr std::string_view RECORDING_LAUNCHER =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "{ echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$dir/args.tmp\"\n"
    "mv \"$dir/args.tmp\" \"$dir/args.txt\"\n";

// Set in a copy of the test binary that runs one restart from a process without arguments.
constexpr std::string_view RESTART_DIR_VARIABLE = "LAUNCHER_TEST_RESTART_DIR";

void write_recording_launcher(const fs::path& dir) {
  write_file(dir / "client", std::string(RECORDING_LAUNCHER));
  fs::permissions(dir / "client", fs::perms(0755));
  write_file(dir / "backup", "old");
}

std::string record_of(const std::vector<std::string>& arguments) {
  std::string record = std::to_string(arguments.size()) + "\n";
  for (const std::string& a : arguments) record += a + "\n";
  return record;
}

// What the restarted launcher recorded, or "" when it never ran.
std::string recorded_arguments(const fs::path& dir) {
  for (int i = 0; i < 1000 && !fs::exists(dir / "args.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(dir / "args.txt") ? read_file(dir / "args.txt") : "";
}

// Runs the current test again in a copy of this binary started with no arguments at all (the
// filter goes through the environment) and returns its wait status.
int run_current_test_without_arguments(const fs::path& restart_dir) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const testing::TestInfo* current = testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("GTEST_") && !entry.starts_with(RESTART_DIR_VARIABLE)) environment.emplace_back(entry);
  }
  environment.push_back(fmt::format("GTEST_FILTER={}.{}", current->test_suite_name(), current->name()));
  environment.push_back(fmt::format("{}={}", RESTART_DIR_VARIABLE, restart_dir.string()));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = self;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(LauncherRestart, StartsTheNewExecutableWithOurArguments) {
  TempDir dir;
  write_recording_launcher(dir.path());
  restart_after_self_update(dir / "client", dir / "backup");
  EXPECT_EQ(recorded_arguments(dir.path()), record_of(platform::own_arguments()));
  EXPECT_TRUE(fs::exists(dir / "backup"));
}

// The launcher takes no arguments, so a restart normally passes none; a test binary has some
// (CTest's filter), so the restart runs in a copy of it started without any.
TEST(LauncherRestart, StartsTheNewExecutableWithoutArgumentsWhenWeHadNone) {
  if (const char* restart_dir = std::getenv(std::string(RESTART_DIR_VARIABLE).c_str())) {
    ASSERT_EQ(platform::own_arguments(), std::vector<std::string>{});
    restart_after_self_update(fs::path(restart_dir) / "client", fs::path(restart_dir) / "backup");
    return;
  }
  TempDir dir;
  write_recording_launcher(dir.path());
  const int status = run_current_test_without_arguments(dir.path());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run without arguments failed, status " << status;
  EXPECT_EQ(recorded_arguments(dir.path()), "0\n");
}

TEST(LauncherRestart, ExecutableThatCannotStartIsPutBack) {
  test::FakeZenity zenity;
  zenity.activate();
  TempDir dir;
  const fs::path exe = dir / "Launcher";
  write_file(exe, "garbage that is no program");
  fs::permissions(exe, fs::perms(0755));
  write_file(dir / "Launcher.1700000000000", "old launcher");
  NamesLeaving leaving(dir.path());
  ASSERT_TRUE(leaving.watching());
  restart_after_self_update(exe, dir / "Launcher.1700000000000");
  EXPECT_EQ(read_file(exe), "old launcher");
  EXPECT_FALSE(fs::exists(dir / "Launcher.exe.failed"));
  for (const std::string& name : leaving.names()) EXPECT_NE(name, "Launcher") << "the launcher left its name";
  EXPECT_FALSE(fs::exists(dir / "Launcher.1700000000000"));
  const auto calls = zenity.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title(), "Hata");
  EXPECT_EQ(calls[0].text(), "Yeni sürüm başlatılamadı: Exec format error");
}

}  // namespace
}  // namespace launcher
