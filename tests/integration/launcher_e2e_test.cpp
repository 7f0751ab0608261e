// The built launcher run as a user runs it: copied into a fresh game folder, started without a
// display (so the session runs without its window), talking to a local update server.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "fake_zenity.h"
#include "game_fixture.h"
#include "launcher_process.h"
#include "signing.h"
#include "temp_dir.h"
#include "test_server.h"
#include "zip_builder.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

// Hides the string_view overload of the enclosing namespace, which is why the call has to be
// qualified with test::.
bool game_started(const ProcessRun& run) { return test::game_started(run.output); }

// A stand-in for a newer launcher: it writes the arguments it was started with next to itself.
// It confirms that it came up, as a launcher does, through the descriptor named in its environment.
constexpr std::string_view RESTARTED_LAUNCHER =
    "#!/bin/bash\n"
    "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/restarted.tmp\"\n"
    "mv \"$(dirname \"$0\")/restarted.tmp\" \"$(dirname \"$0\")/restarted.txt\"\n"
    "printf x >&\"$QUILLBECK_RESTART_CONFIRM_FD\"\n";

// Gives each test an empty game folder with the launcher in it, a separate start folder and a
// server on the port the launcher is built for. Tests register the server's answers, call run,
// then judge the session by its output, the files left behind and the requests the server saw.
class LauncherRun : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(E2E_PORT);
    if (!server_->listening())
      GTEST_SKIP() << "port " << E2E_PORT << " is taken; the launcher variants are built for it";
    use_client(E2E_CLIENT);
  }

  // Overwrites the same path each time, so a test can switch to another build or put the real
  // launcher back after a self-update.
  void use_client(const fs::path& built) { place_executable(built, client()); }
  fs::path client() const { return game_ / "client"; }
  std::string url(std::string_view path) const { return server_->url(path); }

  // Runs the launcher from another working folder: it has to find its own.
  ProcessRun run(std::vector<std::string> arguments = {}, const FakeZenity* zenity = nullptr) {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    options.working_dir = elsewhere_.path();
    // Without a fake, this sets neither PATH nor DISPLAY. The caller owns the fake and reads its
    // recorded calls after the run.
    if (zenity != nullptr) {
      options.environment["PATH"] = zenity->path_variable();
      options.environment["DISPLAY"] = ":e2e-fake";
    }
    ProcessRun result = run_process(client(), options);
    // Holds for failed and refused updates too, so the exit status does not tell a test whether
    // the game was started.
    EXPECT_EQ(result.exit_status, 0) << result.output;
    return result;
  }

  // Announces the version the launcher already has, so the session goes straight on to the game
  // files.
  void serve_current_launcher() { serve_announcement(*server_, announcement("3.1.4", url("/launcher.zip"))); }

  void expect_installed(const std::vector<GameFile>& files) const {
    for (const GameFile& f : files) {
      // Stops at the first missing file, since reading it for the comparison below would make no
      // sense.
      ASSERT_TRUE(fs::exists(game_ / f.name)) << f.name;
      EXPECT_EQ(read_file(game_ / f.name), f.content) << f.name;
    }
  }

  std::unique_ptr<TestServer> server_;
  TempDir game_;
  TempDir elsewhere_;
};

TEST_F(LauncherRun, FreshInstallStartsTheGameAndASecondRunDownloadsNothing) {
  const auto files = standard_game();
  serve_current_launcher();
  serve_game(*server_, files);

  const ProcessRun first = run();
  EXPECT_TRUE(game_started(first)) << first.output;
  expect_installed(files);
  // The server's counts add up over the whole test, so the same value of 1 after the second run
  // proves that nothing was downloaded again.
  EXPECT_EQ(server_->count("/packages/zarn.dylib.zip"), 1u);
  EXPECT_EQ(server_->count("/packages/tiledata.mul.zip"), 1u);
  EXPECT_EQ(server_->count("/api/client/v3/updater"), 1u);
  for (const SeenRequest& r : server_->requests()) {
    if (r.path != "/api/client/v3/updater") continue;
    // The value after _t= changes from run to run, so just the start of the target is compared.
    EXPECT_TRUE(r.target.starts_with("/api/client/v3/updater?_t=")) << r.target;
    EXPECT_EQ(r.header("X-Platform"), "macos");
    EXPECT_EQ(r.header("X-Arch"), "x64");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
  }
  EXPECT_FALSE(fs::exists(game_ / "_update" / "_self"));

  const ProcessRun second = run();
  EXPECT_TRUE(game_started(second)) << second.output;
  EXPECT_EQ(server_->count("/packages/zarn.dylib.zip"), 1u);
  EXPECT_EQ(server_->count("/packages/tiledata.mul.zip"), 1u);
  // One list request per session: the second run still asks for the list and finds its files up to
  // date.
  EXPECT_EQ(server_->count("/api/client/v3/filelist"), 2u);
}

TEST_F(LauncherRun, UnreachableServerStartsTheGameOnlyWithBothCriticalFiles) {
  server_.reset();  // nobody listens on the launcher's port now
  const auto files = standard_game();
  // Installs the files by hand, because with the server gone nothing can be downloaded.
  install_files(game_.path(), files);
  const ProcessRun with_files = run();
  EXPECT_TRUE(game_started(with_files)) << with_files.output;

  // The library stays in place, so the dialog has to name tiledata.mul alone.
  fs::remove(game_ / "tiledata.mul");
  FakeZenity zenity;
  const ProcessRun without = run({}, &zenity);
  EXPECT_FALSE(game_started(without)) << without.output;
  const auto calls = zenity.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title(), "Sunucuya Ulaşılamadı");
  // The reason in the parentheses comes from the failed connection, so the text is checked up to
  // there and again from the list of missing files.
  EXPECT_TRUE(calls[0].text().starts_with("Güncelleme sunucusuna ulaşılamadı (")) << calls[0].text();
  EXPECT_NE(calls[0].text().find("Oyunun çalışması için gerekli dosyalar eksik:\ntiledata.mul\n\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(game_ / "tiledata.mul"));
}

TEST_F(LauncherRun, LauncherCheckAnswering404StillUpdatesTheGame) {
  const auto files = standard_game();
  // Here the server is reachable but its launcher check fails; unlike a dead server, this must not
  // keep the file list from being used.
  serve_announcement(*server_, "not here", 404);
  serve_game(*server_, files);
  const ProcessRun result = run();
  EXPECT_TRUE(game_started(result)) << result.output;
  expect_installed(files);
}

TEST_F(LauncherRun, MissingPackageFailsAndSavesTheErrorLogInTheWorkingFolder) {
  const auto files = standard_game();
  serve_current_launcher();
  serve_game(*server_, files, [](const SeenRequest& r, const std::string& zip) {
    // Only one of the two packages fails. The library arrives intact, which gives the check that
    // it was not installed either its meaning.
    return r.path == "/packages/tiledata.mul.zip" ? Reply::status_only(404) : range_reply(r, zip);
  });
  FakeZenity zenity({true, false});  // show the log; do not open it
  const ProcessRun result = run({}, &zenity);
  EXPECT_FALSE(game_started(result)) << result.output;
  EXPECT_FALSE(fs::exists(game_ / "tiledata.mul"));
  EXPECT_FALSE(fs::exists(game_ / "zarn.dylib")) << "nothing is committed when a file fails";

  const auto calls = zenity.calls();
  // One dialog offers the log and the next offers to open it; the answers true and false are used
  // up in that order.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].title(), "Güncelleme Başarısız");
  EXPECT_EQ(calls[0].text(), "Bazı dosyalar güncellenemedi.\n\nHata logunu görmek ister misiniz?");
  EXPECT_EQ(calls[1].title(), "Hata Logu");

  const fs::path folder = game_ / "Quillbeck" / "tessaly";
  ASSERT_TRUE(fs::is_directory(folder));
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(folder)) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string name = logs[0].filename().string();
  // The prefix takes 13 characters and the extension 4, so a length of 32 leaves 15 for the part
  // that varies.
  EXPECT_TRUE(name.starts_with("update_error_") && name.ends_with(".log") && name.size() == 32) << name;
  EXPECT_EQ(calls[1].text(),
            "Hata logu kaydedildi:\n" + ("Quillbeck/tessaly/" + name) + "\n\nDosyayı açmak ister misiniz?");
  const std::string log = read_file(logs[0]);
  EXPECT_NE(log.find("HTTP 404"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\r\n")) << log;
}

TEST_F(LauncherRun, SelfUpdateSwapsTheExecutableAndRestartsWithTheSameArguments) {
  const auto files = standard_game();
  // Has to be read before the run, which replaces this file; the backup is compared with it later.
  const std::string old_launcher = read_file(client());
  const std::string package = make_zip({{"client", std::string(RESTARTED_LAUNCHER)}, {"readme.txt", "x"}});
  // Size and checksum describe the executable inside the ZIP, not the ZIP itself. The &amp; must
  // reach the server as a plain &, which the request check below confirms.
  serve_announcement(*server_, announcement("3.2", url("/launcher.zip?a=1&amp;b=2"),
                                            fmt::format("<size>{}</size><crc32>{:X}</crc32>\n",
                                                        RESTARTED_LAUNCHER.size(), crc32_of(RESTARTED_LAUNCHER))));
  server_->serve_body("/launcher.zip", package);
  serve_game(*server_, files);

  // Covers arguments that are easily damaged on the way: one with a space, one with bytes that are
  // not valid UTF-8 (6 bytes long) and an empty one.
  const std::vector<std::string> arguments{"--alpha", "two words", std::string("\xff\xfe raw", 6), ""};
  const ProcessRun result = run(arguments);
  EXPECT_FALSE(game_started(result)) << result.output;
  // The new launcher is a process of its own and may still be running when run returns. Its script
  // renames the finished file into place, so once the file exists its content is complete.
  ASSERT_TRUE(wait_for_file(game_ / "restarted.txt")) << result.output;
  // The script ends each argument with a newline, so the empty last argument shows up as the final
  // blank line.
  EXPECT_EQ(read_file(game_ / "restarted.txt"), "--alpha\ntwo words\n\xff\xfe raw\n\n");
  EXPECT_EQ(read_file(client()), RESTARTED_LAUNCHER);
  EXPECT_EQ(fs::status(client()).permissions() & fs::perms::all, fs::perms(0755));
  // The restart comes before any game file is fetched; that is left to the new launcher.
  EXPECT_EQ(server_->count("/packages/zarn.dylib.zip"), 0u);
  for (const SeenRequest& r : server_->requests()) {
    if (r.path == "/launcher.zip") {
      EXPECT_EQ(r.target, "/launcher.zip?a=1&b=2");
    }
  }

  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(game_ / "_update" / "_old")) {
    if (e.is_regular_file()) backups.push_back(e.path());
  }
  // Must stop the test on a mismatch, because backups[0] is used below.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].filename().string().starts_with("client.")) << backups[0];
  EXPECT_EQ(read_file(backups[0]), old_launcher);
  EXPECT_FALSE(fs::exists(game_ / "_update" / "_self"));

  // The next session (a real launcher again) clears the backup away and goes on as usual.
  use_client(E2E_CLIENT);
  // Without this the restored 3.1.4 launcher would be offered 3.2 again and replace itself once
  // more.
  serve_current_launcher();
  const ProcessRun next = run();
  EXPECT_TRUE(game_started(next)) << next.output;
  EXPECT_FALSE(fs::exists(backups[0]));
}

TEST_F(LauncherRun, NewExecutableThatCannotStartIsRolledBack) {
  const std::string old_launcher = read_file(client());
  // Plain text without a #! line, so the system refuses to execute it; that is the source of "Exec
  // format error" in the second dialog.
  const std::string broken = "this is not a program\n";
  // Carries no size or checksum for the file to fail against, so the launcher gets as far as
  // trying to start it.
  serve_announcement(*server_, announcement("4", url("/launcher.zip"), "<mandatory>true</mandatory>"));
  server_->serve_body("/launcher.zip", make_zip({{"client", broken}}));
  serve_game(*server_, standard_game());
  FakeZenity zenity;

  const ProcessRun result = run({}, &zenity);
  EXPECT_FALSE(game_started(result)) << result.output;
  // The rollback must bring back the same bytes, and the next check makes sure that the failed
  // file is not left beside them.
  EXPECT_EQ(read_file(client()), old_launcher);
  EXPECT_FALSE(fs::exists(game_ / "client.exe.failed"));
  const auto calls = zenity.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].title(), "Zorunlu Güncelleme Mevcut");
  EXPECT_EQ(calls[0].text(),
            "Yeni bir sürüm mevcut: 4\nKullandığınız sürüm: 3.1.4.0\n\nBu güncelleme zorunludur. Güncellemeyi "
            "başlatmak için OK'a basın.");
  EXPECT_EQ(calls[1].title(), "Hata");
  EXPECT_EQ(calls[1].text(), "Yeni sürüm başlatılamadı: Exec format error");

  // The restored launcher is started and runs a session of its own, without the failed version;
  // it is let finish before the server goes.
  for (int i = 0; i < 600 && server_->count("/api/client/v3/updater") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server_->count("/api/client/v3/updater"), 2u);
  for (int i = 0; i < 600; ++i) {
    // Getting the lock means that the restored launcher has ended its session. Closing the
    // descriptor gives the lock back at once, so a probe does not block anyone for long.
    const int fd = ::open((game_ / ".client.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Still 1 after two sessions: the restored launcher did not download the failed version again.
  EXPECT_EQ(server_->count("/launcher.zip"), 1u);
}

TEST_F(LauncherRun, SignedUpdatesNeedTheRightSignature) {
  use_client(E2E_SIGNED_CLIENT);
  const std::string signed_launcher = read_file(client());
  const auto files = standard_game();
  // The same package is served throughout, so the signature tag alone decides between refusal and
  // acceptance.
  server_->serve_body("/launcher.zip", make_zip({{"client", std::string(RESTARTED_LAUNCHER)}}));
  serve_game(*server_, files);

  // Wrong key and no signature at all: the session goes on with the game and the running launcher.
  const std::string size = fmt::format("<size>{}</size>", RESTARTED_LAUNCHER.size());
  // The refused cases have to come first, since the accepted one replaces the client they run.
  for (const std::string& tag :
       {fmt::format("<signature>{}</signature>",
                    launcher_update_signature("3.2", RESTARTED_LAUNCHER, OTHER_SIGNING_PRIVATE_KEY)),
        std::string()}) {
    // Names the tag in failure messages; an empty trace stands for the case without a signature.
    SCOPED_TRACE(tag);
    serve_announcement(*server_, announcement("3.2", url("/launcher.zip"), size + tag));
    const ProcessRun refused = run();
    EXPECT_TRUE(game_started(refused)) << refused.output;
    EXPECT_EQ(read_file(client()), signed_launcher);
    EXPECT_FALSE(fs::exists(game_ / "restarted.txt"));
  }

  serve_announcement(
      *server_,
      announcement("3.2", url("/launcher.zip"),
                   size + fmt::format("<signature>{}</signature>",
                                      launcher_update_signature("3.2", RESTARTED_LAUNCHER, TEST_SIGNING_PRIVATE_KEY))));
  const ProcessRun accepted = run({"--signed"});
  // An accepted update hands over to the new launcher instead of starting the game.
  EXPECT_FALSE(game_started(accepted)) << accepted.output;
  ASSERT_TRUE(wait_for_file(game_ / "restarted.txt")) << accepted.output;
  EXPECT_EQ(read_file(game_ / "restarted.txt"), "--signed\n");
  EXPECT_EQ(read_file(client()), RESTARTED_LAUNCHER);
}

TEST_F(LauncherRun, SecondLauncherInTheSameFolderWarnsAndLeavesErrorLogAlone) {
  write_file(game_ / "error.log", "from an earlier run");
  // Holds the lock the way a running launcher would. O_CLOEXEC keeps the started launcher from
  // inheriting this descriptor, and with it the lock.
  const int holder = ::open((game_ / ".client.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  FakeZenity zenity;
  const ProcessRun result = run({}, &zenity);
  ::close(holder);

  const auto calls = zenity.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title(), "Uyarı");
  EXPECT_EQ(calls[0].text(), "İstemci zaten çalışıyor!");
  EXPECT_EQ(read_file(game_ / "error.log"), "from an earlier run");
  // The lock is checked before anything is sent, so a second launcher causes no traffic at all.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(LauncherRun, LockThatCannotBeOpenedIsRecordedInErrorLog) {
  fs::create_directory(game_ / ".client.lock");  // opening it for writing fails with EISDIR
  FakeZenity zenity;
  run({}, &zenity);
  // Compares the whole file, so the log holds this one message without a line ending. The error
  // number is taken from EISDIR rather than written out.
  EXPECT_EQ(read_file(game_ / "error.log"),
            fmt::format("Mutex oluşturulamadı (Global\\tessalyClient_Mutex): Win32 hata {}", EISDIR));
  // Unlike a lock held by someone else, this failure goes to the log without a dialog.
  EXPECT_TRUE(zenity.calls().empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(LauncherRun, ReadOnlyFolderEndsSilently) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  // Without write permission on the folder neither the lock file nor error.log can be created, so
  // there is nowhere to record the failure.
  fs::permissions(game_.path(), fs::perms(0555));
  FakeZenity zenity;
  run({}, &zenity);
  // Restored before the checks so that the temporary folder can be removed afterwards, whatever
  // they find.
  fs::permissions(game_.path(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(game_ / "error.log"));
  EXPECT_FALSE(fs::exists(game_ / ".client.lock"));
  EXPECT_TRUE(zenity.calls().empty());
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace launcher::test
