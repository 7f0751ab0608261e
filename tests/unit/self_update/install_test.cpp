/*
 * Follows an update from download to restart. Installing fetches a zip from a test server, checks
 * its client entry, swaps it in for the old executable and notes the version as pending;
 * restarting starts the new file and waits for its confirmation, or else puts the backup back.
 * Install cases share a fixture with a server, a folder and a recording reporter, while restart
 * cases build their own folder and mostly use shell scripts as launchers. What those scripts write
 * is polled for, since they run as separate processes.
 */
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
#include "self_update/failed_versions.h"
#include "self_update/self_update.h"
#include "signing.h"
#include "temp_dir.h"
#include "test_server.h"
#include "zip_builder.h"

// POSIX leaves it to the program to declare this variable. It is read below to build the
// environment of a second test process.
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

// These are 17 bytes, a number that returns in the size messages and limits below.
constexpr std::string_view NEW_LAUNCHER = "#!/bin/sh\nexit 0\n";

// Records every name that leaves a folder (moved away or deleted), in order, from the kernel's
// own event queue: a moment without the launcher under its name shows even when it is short.
class NamesLeaving {
 public:
  // Non-blocking, so that names() stops once the queue is empty instead of waiting for another
  // event. If this fails, watching() is false, which the tests assert before they rely on the
  // record.
  explicit NamesLeaving(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK)) {
    // A rename over an existing file raises neither event for the replaced name, so a one-step
    // swap stays silent while moving the launcher away first would show. Subfolders are not
    // watched.
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_DELETE);
  }
  ~NamesLeaving() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return fd_ >= 0; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // The events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // An empty queue gives -1 here and ends the loop. Reading removes the events, so a second
      // call returns only later ones.
      if (n <= 0) return out;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) out.emplace_back(event->name);
        // Events vary in length: len counts the name with its zero padding, so the next event
        // starts after the fixed header plus len bytes.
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
  // Built from dir, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path executable = dir / "client.exe";
  test::RecordingSelfUpdateReporter reporter;

  InstallFixture() { write_file(executable, "old launcher"); }

  // Serves the package and describes it as version 3.2. Size, crc32 and signature stay unset, so
  // each test switches on just the checks it is about.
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
  // The readme comes first, so the launcher has to be found by its entry name and not by its
  // position.
  LauncherUpdateInfo info = f.info_for(make_zip({{"readme", "x"}, {"client", std::string(NEW_LAUNCHER)}}));
  info.size = NEW_LAUNCHER.size();
  info.crc32 = test::crc32_of(NEW_LAUNCHER);

  auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, "");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(f.executable), NEW_LAUNCHER);
  EXPECT_EQ(fs::status(f.executable).permissions() & fs::perms::all, fs::perms(0755));
  // The result is the path of the backup: the old file name plus a suffix, in a folder below the
  // executable's own.
  EXPECT_EQ(result->parent_path(), f.dir / "_update" / "_old");
  EXPECT_TRUE(result->filename().string().starts_with("client.exe.")) << *result;
  EXPECT_EQ(read_file(*result), "old launcher");
  // The folder for the unpacked file is removed after a successful swap.
  EXPECT_FALSE(fs::exists(f.dir / "_update" / "_self"));

  // The reporter is handed the same backup path that the caller gets, so a restart can roll back
  // to it.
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
  // The watch must be in place before the install, or a short absence would go unrecorded.
  NamesLeaving leaving(f.dir.path());
  ASSERT_TRUE(leaving.watching());
  LauncherUpdateInfo info = f.info_for(make_zip({{"client", std::string(NEW_LAUNCHER)}}));
  auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, "");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(f.executable), NEW_LAUNCHER);
  EXPECT_EQ(read_file(*result), "old launcher");
  for (const std::string& name : leaving.names()) EXPECT_NE(name, "client.exe") << "the launcher left its name";
}

// Mode 0555 on the old file does not prevent the swap: renaming over a file needs write permission
// on its folder, not on the file.
TEST(LauncherInstall, ReadOnlyLauncherAndMissingChecksStillInstall) {
  InstallFixture f;
  ::chmod(f.executable.c_str(), 0555);
  Reply chunked = Reply::ok(make_zip({{"client", std::string(NEW_LAUNCHER)}}));
  chunked.chunked = true;  // no Content-Length: no progress until the end
  f.server.serve("/launcher.zip", [chunked](const test::SeenRequest&) { return chunked; });
  // Only the address is set, so there is no announced size, crc32 or signature to compare with.
  LauncherUpdateInfo info;
  info.url = f.server.url("/launcher.zip");
  auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, "");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(f.executable), NEW_LAUNCHER);
  EXPECT_TRUE(f.reporter.progress().empty());
}

// Each row breaks one thing and expects its exact message. Whatever the cause, the old file stays
// in place, no version becomes pending, and the session goes on.
TEST(LauncherInstall, FailuresLeaveTheRunningLauncherAlone) {
  // Derived from the private key that signs below, so a refused signature is due to what was
  // signed or how it was written, not to a mismatched key pair.
  const std::string key = test::ed25519_public_key_hex(test::TEST_SIGNING_PRIVATE_KEY);
  const std::string good_signature =
      test::launcher_update_signature("3.2", NEW_LAUNCHER, test::TEST_SIGNING_PRIVATE_KEY);
  // The signature covers the version together with the bytes, so a row can get either one wrong on
  // its own.
  const auto sign = [](std::string_view version, std::string_view bytes) {
    return test::launcher_update_signature(version, bytes, test::TEST_SIGNING_PRIVATE_KEY);
  };
  struct Case {
    const char* what;
    std::string package;
    std::function<void(LauncherUpdateInfo&)> adjust;
    std::string key;
    std::string error;  // a prefix when it ends with "*"
  };
  const std::string package = make_zip({{"client", std::string(NEW_LAUNCHER)}});
  // Rows about signatures need the true size, because with a key a missing size is refused with
  // its own message.
  const auto sized = [](LauncherUpdateInfo& i) { i.size = NEW_LAUNCHER.size(); };
  // Twice the announced size, but small once deflated: refused before more than it is written.
  const std::string oversized = make_zip({{"client", std::string(4 * 1024 * 1024, 'x')}});
  // The package may exceed the announced launcher size by 64 KiB: 17 + 65536 = 65553, which the
  // pad of 200000 bytes overruns. However large the announced size, the limit stops at 536870912
  // bytes, or 512 MiB, as the row announcing 2^40 shows.
  const std::vector<Case> cases{
      {"entry in another case", make_zip({{"Client", "x"}}), {}, "", "güncelleme paketinde client yok"},
      {"crc differs", package, [](LauncherUpdateInfo& i) { i.crc32 = 0x1234; }, "",
       "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
      {"size differs", package, [](LauncherUpdateInfo& i) { i.size = 99; }, "",
       fmt::format("başlatıcı boyutu uyuşmuyor ({}/99)", NEW_LAUNCHER.size())},
      {"entry larger than announced", oversized, [](LauncherUpdateInfo& i) { i.size = 2 * 1024 * 1024; }, "",
       "başlatıcı boyutu uyuşmuyor (4194304/2097152)"},
      {"announced size beyond any launcher", package, [](LauncherUpdateInfo& i) { i.size = uint64_t{1} << 40; }, "",
       "güncelleme paketi beklenenden büyük (536870912 bayttan fazla)"},
      {"package larger than the announced size allows",
       make_zip({{"client", std::string(NEW_LAUNCHER)}, {"pad", std::string(200000, 'p'), std::nullopt, true}}), sized,
       "", "güncelleme paketi beklenenden büyük (65553 bayttan fazla)"},
      {"not a zip", "PK but not really", {}, "", "zip açılamadı: *"},
      {"download fails", package, [](LauncherUpdateInfo& i) { i.url += ".missing"; }, "", "indirme: HTTP 404"},
      {"the running launcher itself",
       make_zip({{"client", "old launcher"}}),
       {},
       "",
       "indirilen başlatıcı çalışan sürümün aynısı"},
      {"announced as the running launcher", package,
       [](LauncherUpdateInfo& i) {
         // These are the length and checksum of the fixture's old launcher, while the package
         // holds different bytes. The refusal therefore rests on the announced values alone;
         // comparing the download would give the mismatch message instead.
         i.size = 12;
         i.crc32 = test::crc32_of("old launcher");
       },
       "", "indirilen başlatıcı çalışan sürümün aynısı"},
      {"signed without a size", package, [&](LauncherUpdateInfo& i) { i.signature = good_signature; }, key,
       "başlatıcı boyutu bildirilmemiş"},
      {"signature missing", package, sized, key, "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
      {"signature of other bytes", package,
       [&](LauncherUpdateInfo& i) {
         sized(i);
         i.signature = sign("3.2", "other");
       },
       key, "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
      {"old release replayed under a newer version", package,
       [&](LauncherUpdateInfo& i) {
         sized(i);
         // The bytes are genuine but were signed as 3.0.0, while the announcement says 3.2.
         i.signature = sign("3.0.0", NEW_LAUNCHER);
       },
       key, "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
      {"signature of the bare bytes (the old format)", package,
       [&](LauncherUpdateInfo& i) {
         sized(i);
         i.signature = "ed25519-v1:" + test::ed25519_sign_base64(NEW_LAUNCHER, test::TEST_SIGNING_PRIVATE_KEY);
       },
       key, "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
      {"signature without its format word", package,
       [&](LauncherUpdateInfo& i) {
         sized(i);
         // Drops the 11 characters of the prefix and keeps an otherwise valid signature, so the
         // prefix itself must be required.
         i.signature = good_signature.substr(std::string_view("ed25519-v1:").size());
       },
       key, "indirilen başlatıcı beklenen imzayla uyuşmuyor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFixture f;
    // The row that appends .missing to the address lands here and gets a 404.
    f.server.serve("/launcher.zip.missing", [](const test::SeenRequest&) { return Reply::status_only(404); });
    LauncherUpdateInfo info = f.info_for(c.package);
    // Rows without an adjustment hold an empty std::function, and calling one would throw.
    if (c.adjust) c.adjust(info);
    auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, c.key);
    ASSERT_FALSE(result.has_value());
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1))) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(read_file(f.executable), "old launcher");
    // A pending version belongs to a completed swap. One left behind here would describe a
    // launcher that was never put in place.
    EXPECT_FALSE(pending_version(f.executable));
    const fs::path written = f.dir / "_update" / "_self" / "client.exe.new";
    // A refused file may stay behind, but no larger than announced: the 4 MiB entry may leave at
    // most 2 MiB. Rows that announce no size have no bound to compare with.
    if (info.size >= 1 && fs::exists(written)) {
      EXPECT_LE(fs::file_size(written), info.size);
    }
    // The warning is the last note, and its text and the error log both carry the returned
    // message, so the three cannot drift apart.
    EXPECT_EQ(f.reporter.history().back(),
              (test::NoteLine{"Uygulama güncellemesi başarısız, mevcut sürümle devam ediliyor: " + result.error(),
                              SelfUpdateNote::Warning}));
    EXPECT_EQ(f.reporter.error_log(), std::vector<std::string>{"[SELF_UPDATE_DOWNLOAD] " + result.error()});
    EXPECT_EQ(f.reporter.endings(), 0);
  }

  // The counterpart to the rows above: the same package, key and signature install when nothing is
  // altered, which shows that the refusals come from the alterations.
  InstallFixture f;
  LauncherUpdateInfo info = f.info_for(package);
  info.size = NEW_LAUNCHER.size();
  info.signature = good_signature;
  auto result = install_launcher_update_with_key(f.client, info, f.executable, f.reporter, key);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(f.executable), NEW_LAUNCHER);
}

// One backup at most: the earlier ones go when a new one is made.
TEST(LauncherInstall, KeepsOneBackup) {
  InstallFixture f;
  write_file(f.dir / "_update" / "_old" / "client.exe.1700000000000", "older launcher");
  auto result = install_launcher_update_with_key(
      f.client, f.info_for(make_zip({{"client", std::string(NEW_LAUNCHER)}})), f.executable, f.reporter, "");
  ASSERT_TRUE(result.has_value()) << result.error();
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(f.dir / "_update" / "_old")) {
    // The record of the pending version lives in the same folder as the backups and is not one of
    // them.
    if (e.is_regular_file() && e.path().filename() != "launcher.pending") backups.push_back(e.path());
  }
  EXPECT_EQ(backups, std::vector<fs::path>{*result});
  EXPECT_EQ(pending_version(f.executable), "3.2");
}

// A launcher identical to the running one is reported once and then not fetched again.
TEST(LauncherInstall, TheRunningLauncherIsNotFetchedAgain) {
  InstallFixture f;
  const std::string same = make_zip({{"client", "old launcher"}});
  // Shared with the handler, so the announcement can change in mid-test without registering the
  // route again.
  auto answer = std::make_shared<std::string>("<version>3.2</version><url>x</url>");
  f.server.serve("/api/client/v3/updater", [answer](const test::SeenRequest&) { return Reply::ok(*answer); });
  LauncherUpdateInfo info = f.info_for(same);
  // Version 3.2 turns out to be the old launcher, and this refusal is remembered for the
  // executable.
  EXPECT_FALSE(install_launcher_update_with_key(f.client, info, f.executable, f.reporter, "").has_value());
  EXPECT_EQ(check_for_launcher_update(f.client, f.server.base_url(), f.executable),
            SelfUpdateCheck{SelfUpdateCheck::UpToDate{}});
  *answer = "<version>3.2.1</version><url>x</url>";
  EXPECT_TRUE(std::holds_alternative<SelfUpdateCheck::Available>(
      check_for_launcher_update(f.client, f.server.base_url(), f.executable).value));
}

// Stands in for the new launcher: records how many arguments it got, then each on its own line,
// and renames the record into place so it is never read half-written.
// It confirms that it came up the way a launcher does, through the descriptor named in its
// environment.
constexpr std::string_view RECORDING_LAUNCHER =
    "#!/bin/bash\n"
    "dir=$(dirname \"$0\")\n"
    "{ echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$dir/args.tmp\"\n"
    "mv \"$dir/args.tmp\" \"$dir/args.txt\"\n"
    "printf x >&\"$QUILLBECK_RESTART_CONFIRM_FD\"\n";

// Set in a copy of the test binary that runs one restart from a process without arguments.
constexpr std::string_view RESTART_DIR_VARIABLE = "LAUNCHER_TEST_RESTART_DIR";

// The backup is plain text and could not run. It serves as a marker: if it is still there
// afterwards, no rollback took place.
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

// True once the file exists; the restarted program runs on its own.
bool wait_for_path(const fs::path& file) {
  // Waits at most 1000 times 10 ms, about ten seconds, and then reports whatever is true.
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(file);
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
  // The kernel's link names this binary whatever the working directory or the name it was started
  // under.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const testing::TestInfo* current = testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Inherited GTEST_ settings could change what the copy runs, and an old entry could compete
    // with the two added below.
    if (!entry.starts_with("GTEST_") && !entry.starts_with(RESTART_DIR_VARIABLE)) environment.emplace_back(entry);
  }
  environment.push_back(fmt::format("GTEST_FILTER={}.{}", current->test_suite_name(), current->name()));
  environment.push_back(fmt::format("{}={}", RESTART_DIR_VARIABLE, restart_dir.string()));
  std::vector<char*> envp;
  // The pointers lead into the strings, so they are taken only once the list is complete: another
  // push_back could move the strings and leave the pointers dangling.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = self;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  // A failed spawn returns -1, which does not read as a normal exit, so the caller's WIFEXITED
  // check fails as it should.
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so only EINTR is retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(LauncherRestart, StartsTheNewExecutableWithOurArguments) {
  TempDir dir;
  write_recording_launcher(dir.path());
  // This process is not replaced: the new launcher runs as a child and the call returns once it
  // has confirmed, so the test can go on to check the files.
  restart_after_self_update(dir / "client", dir / "backup");
  EXPECT_EQ(recorded_arguments(dir.path()), record_of(platform::own_arguments()));
  EXPECT_TRUE(fs::exists(dir / "backup"));
}

// The launcher takes no arguments, so a restart normally passes none; a test binary has some
// (CTest's filter), so the restart runs in a copy of it started without any.
TEST(LauncherRestart, StartsTheNewExecutableWithoutArgumentsWhenWeHadNone) {
  // The body runs twice. The copy finds the variable set, does the restart and returns; the first
  // process, without the variable, prepares the folder, starts the copy and judges the result.
  if (const char* restart_dir = std::getenv(std::string(RESTART_DIR_VARIABLE).c_str())) {
    // Without this the copy could pass while testing nothing, as arguments of its own would be
    // handed on.
    ASSERT_EQ(platform::own_arguments(), std::vector<std::string>{});
    restart_after_self_update(fs::path(restart_dir) / "client", fs::path(restart_dir) / "backup");
    return;
  }
  TempDir dir;
  write_recording_launcher(dir.path());
  const int status = run_current_test_without_arguments(dir.path());
  // A failed assertion in the copy shows up here only as a nonzero exit code.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run without arguments failed, status " << status;
  EXPECT_EQ(recorded_arguments(dir.path()), "0\n");
}

TEST(LauncherRestart, ExecutableThatCannotStartIsPutBack) {
  test::FakeZenity zenity;
  zenity.activate();
  TempDir dir;
  const fs::path exe = dir / "Launcher";
  // Executable by its mode, but neither a binary nor a script with a #! line, so the kernel
  // refuses to run it. The system's text for that error ends up in the dialog.
  write_file(exe, "garbage that is no program");
  fs::permissions(exe, fs::perms(0755));
  write_file(dir / "Launcher.1700000000000", "old launcher");
  NamesLeaving leaving(dir.path());
  ASSERT_TRUE(leaving.watching());
  restart_after_self_update(exe, dir / "Launcher.1700000000000");
  EXPECT_EQ(read_file(exe), "old launcher");
  EXPECT_FALSE(fs::exists(dir / "Launcher.exe.failed"));
  // The backup lies in the watched folder too, so its own name may leave. Only the launcher's name
  // must stay occupied throughout.
  for (const std::string& name : leaving.names()) EXPECT_NE(name, "Launcher") << "the launcher left its name";
  // Putting the launcher back uses up the backup.
  EXPECT_FALSE(fs::exists(dir / "Launcher.1700000000000"));
  const auto calls = zenity.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title(), "Hata");
  EXPECT_EQ(calls[0].text(), "Yeni sürüm başlatılamadı: Exec format error");
}

// New launchers that never confirm: each is rolled back once, its version is remembered as failed,
// and the restored launcher is started (with no confirmation descriptor of its own).
TEST(LauncherRestart, NewLauncherThatDoesNotComeUpIsRolledBack) {
  struct Case {
    const char* what;
    std::string script;
    std::string reason;
  };
  // Three ways of not confirming: a failing exit code, running on past the limit, and a clean
  // exit. The last shows that exit code 0 is no substitute for writing to the descriptor.
  const std::vector<Case> cases{
      {"exits 127", "#!/bin/sh\nexit 127\n", "çıkış kodu 127"},
      {"hangs", "#!/bin/sh\nexec sleep 600\n", "1 saniye içinde açılmadı"},
      {"ends without confirming", "#!/bin/sh\nexit 0\n", "açılmadan sonlandı"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeZenity zenity;
    zenity.activate();
    TempDir dir;
    const fs::path exe = dir / "client";
    write_file(exe, c.script);
    fs::permissions(exe, fs::perms(0755));
    const fs::path backup = dir / "_update" / "_old" / "client.1700000000000";
    // Once restored, this script records the descriptor variable it sees, or none, beside its own
    // path.
    write_file(backup,
               "#!/bin/sh\n"
               "echo \"${QUILLBECK_RESTART_CONFIRM_FD:-none}\" > \"$(dirname \"$0\")/restored.tmp\"\n"
               "mv \"$(dirname \"$0\")/restored.tmp\" \"$(dirname \"$0\")/restored.txt\"\n");
    fs::permissions(backup, fs::perms(0755));
    // The rollback learns from this note which version to mark as failed, so it has to exist
    // before the restart.
    ASSERT_TRUE(note_pending_version(exe, "3.2"));

    // The limit of 1000 ms keeps the hanging case short and is the 1 second quoted in its message.
    restart_after_self_update_within(exe, backup, std::chrono::milliseconds(1000));

    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(read_file(exe).starts_with("#!/bin/sh\necho"));
    // The version has moved from pending to failed, stored as numbers: 3.2 becomes 3 and 2.
    EXPECT_EQ(failed_version(exe), (std::vector<uint32_t>{3, 2}));
    EXPECT_FALSE(pending_version(exe));
    const auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].title(), "Hata");
    EXPECT_EQ(calls[0].text(), "Yeni sürüm başlatılamadı: " + c.reason);
    // The file appears beside the executable and not in the backup folder, which shows that the
    // old launcher ran from its restored place.
    ASSERT_TRUE(wait_for_path(dir / "restored.txt"));
    EXPECT_EQ(read_file(dir / "restored.txt"), "none\n");
  }
}

TEST(LauncherRestart, AConfirmedRestartForgetsThePendingVersion) {
  TempDir dir;
  write_recording_launcher(dir.path());
  ASSERT_TRUE(note_pending_version(dir / "client", "3.2"));
  restart_after_self_update(dir / "client", dir / "backup");
  // The confirmation clears the note without marking the version as failed, so both lookups come
  // back empty.
  EXPECT_FALSE(pending_version(dir / "client"));
  EXPECT_FALSE(failed_version(dir / "client"));
  EXPECT_EQ(read_file(dir / "backup"), "old");
}

}  // namespace
}  // namespace launcher
