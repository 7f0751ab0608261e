// The spool folder and its files against another local user: planted folders, links and FIFOs are
// refused without blocking, nothing outside the spool is touched and nothing planted is sent.

#include "telemetry/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "telemetry_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Reply;
using test::STORE_PATH;
using test::TelemetryTest;
using test::TempDir;
using test::write_file;

// Serves as both user and group id in the chown below.
constexpr uid_t OTHER_USER = 65534;  // nobody

// A set, because directory iteration has no fixed order. Comparing the whole set also catches an
// extra file left behind, such as a probe.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits, so the result compares directly with values such as 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The environment the fallbacks are chosen from, put back afterwards.
class SpoolFolderTest : public TelemetryTest {
 protected:
  // The old values are copied before anything is set, because a pointer from getenv may not
  // survive a later setenv. An empty optional means the variable was unset, which differs from set
  // but empty.
  void SetUp() override {
    TelemetryTest::SetUp();
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // Just tmp and run are made here; the cache folder is left missing so that choosing it has to
    // create its parents.
    fs::create_directories(shared / "tmp");
    fs::create_directories(shared / "run");
    // Like /tmp: anyone may create names in them.
    fs::permissions(shared / "tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(shared / "run", fs::perms::all | fs::perms::sticky_bit);
    setenv("TMPDIR", (shared / "tmp").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (shared / "run").c_str(), 1);
    setenv("XDG_CACHE_HOME", (shared / "cache").c_str(), 1);
    // Without this the real home of whoever runs the tests could supply a folder.
    unsetenv("HOME");
  }
  // The environment belongs to the whole process, so later tests would inherit whatever is not put
  // back. Variables that were unset are removed again instead of being set to an empty string.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    TelemetryTest::TearDown();
  }
  // These three paths spell out the expected fallbacks in their order of preference. The temporary
  // name alone carries the effective user id, for example quillbeck-sentry-launcher-1000 for user
  // 1000, because users share that parent folder.
  fs::path runtime_spool() const { return shared / "run/quillbeck-sentry-launcher"; }
  fs::path cache_spool() const { return shared / "cache/quillbeck-sentry-launcher"; }
  fs::path temp_spool() const { return shared / ("tmp/quillbeck-sentry-launcher-" + std::to_string(::geteuid())); }
  // A regular file at Logs makes it impossible to create Logs/sentry-launcher, even for root, whom
  // permission bits would not stop.
  void block_launcher_folder() { write_file(base / "Logs", "a file where the folder should be"); }

  // Kept apart from base, so blocking the launcher's folder leaves the fallback folders usable.
  TempDir shared;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each round blocks the folder just chosen with a plain file and leaves the earlier blocks in
// place, so the choice moves one step on: Logs, run, cache, tmp.
TEST_F(SpoolFolderTest, TheLauncherFolderComesFirstThenTheUsersOwnFoldersThenAPerUserTemporaryName) {
  auto chosen = choose_spool_dir(base.path());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, base / "Logs/sentry-launcher");
  EXPECT_TRUE(fs::is_empty(*chosen));  // the probe is gone
  EXPECT_EQ(mode_of(*chosen), 0700u);

  fs::remove_all(base / "Logs");
  block_launcher_folder();
  chosen = choose_spool_dir(base.path());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, runtime_spool());
  EXPECT_EQ(mode_of(*chosen), 0700u);

  // The previous call made a folder here, and a file cannot take its name until the folder is
  // gone.
  fs::remove_all(runtime_spool());
  write_file(runtime_spool(), "blocked");
  chosen = choose_spool_dir(base.path());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, cache_spool());  // the cache folder's missing parents are made

  fs::remove_all(cache_spool());
  write_file(cache_spool(), "blocked");
  chosen = choose_spool_dir(base.path());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, temp_spool());
  EXPECT_EQ(mode_of(*chosen), 0700u);
}

TEST_F(SpoolFolderTest, WithoutAnyFolderEventsAreStillSent) {
  // All four places must be blocked before start_telemetry, which settles the spool folder.
  block_launcher_folder();
  for (const fs::path& p : {runtime_spool(), cache_spool(), temp_spool()}) {
    // The cache parent does not exist yet, and the blocking file needs it.
    fs::create_directories(p.parent_path());
    write_file(p, "blocked");
  }
  start_telemetry();
  EXPECT_TRUE(telemetry_enabled());
  EXPECT_FALSE(telemetry_spool_dir().has_value());
  // A 503 would normally keep the event in the spool; here there is nowhere to keep it, and the
  // request must still go out.
  server.expect(STORE_PATH, Reply::status_only(503));
  send_event(nlohmann::json{{"n", 1}}, true);
  server.verify();
  EXPECT_EQ(read_file(base / "Logs"), "a file where the folder should be");
}

// Another user's folder under the shared name, or a link there, is passed over untouched.
TEST_F(SpoolFolderTest, AFolderOfAnotherUserOrALinkIsNeverUsed) {
  block_launcher_folder();
  unsetenv("XDG_CACHE_HOME");  // no cache folder: the next choice is the temporary one
  const fs::path victim_file = base / "private.txt";
  write_file(victim_file, "geheim");
  struct Case {
    const char* name;
    bool needs_root;
  };
  for (const Case& c : {Case{"owned by another user", true}, Case{"a link to the user's folder", false}}) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can make a folder another user owns
    // Both folders are cleared so that neither the planted entry nor the folder chosen in the
    // previous case affects this one.
    fs::remove_all(runtime_spool());
    fs::remove_all(temp_spool());
    const fs::path mine = base / "mine";
    fs::remove_all(mine);
    if (c.needs_root) {
      fs::create_directory(runtime_spool());
      // Set explicitly because create_directory is subject to the umask. The 0777 check further
      // down relies on this exact mode.
      fs::permissions(runtime_spool(), fs::perms::all);
      write_file(runtime_spool() / "planted.event.json", "{\"planted\":true}");
      ASSERT_EQ(::chown(runtime_spool().c_str(), OTHER_USER, OTHER_USER), 0);
    } else {
      // The target belongs to the current user, so a check of the owner that followed the link
      // would accept it. The entry has to be refused for being a link.
      fs::create_directory(mine);
      write_file(mine / "planted.event.json", "{\"planted\":true}");
      fs::create_directory_symlink(mine, runtime_spool());
    }

    const auto chosen = choose_spool_dir(base.path());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, temp_spool());
    if (c.needs_root) {
      // An unchanged listing shows that no probe was left there and the planted event was not
      // removed.
      EXPECT_EQ(names_in(runtime_spool()), std::set<std::string>{"planted.event.json"});
      EXPECT_EQ(mode_of(runtime_spool()), 0777u);  // not narrowed: it is not ours
    } else {
      EXPECT_TRUE(fs::is_symlink(runtime_spool()));
      EXPECT_EQ(names_in(mine), std::set<std::string>{"planted.event.json"});
    }
  }
  EXPECT_EQ(read_file(victim_file), "geheim");
}

// A planted probe is removed, never written through and never waited on.
TEST_F(SpoolFolderTest, APlantedProbeLinkOrFifoIsRemovedWithoutTouchingItsTarget) {
  const fs::path spool = base / "Logs/sentry-launcher";
  const fs::path victim_file = base / "precious.txt";
  // The two plants fail in different ways: opening the link for writing with truncation would
  // empty precious.txt, and opening a FIFO for writing with no reader would block the test.
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    fs::remove_all(base / "Logs");
    write_file(victim_file, "do not truncate");
    fs::create_directories(spool);
    fs::permissions(spool, fs::perms::all);  // wider than it should be
    if (fifo) {
      ASSERT_EQ(::mkfifo((spool / ".write-test").c_str(), 0666), 0);
    } else {
      fs::create_symlink(victim_file, spool / ".write-test");
    }
    const auto chosen = choose_spool_dir(base.path());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, spool);
    EXPECT_TRUE(fs::is_empty(spool));
    // The user's own folder is narrowed from 0777 to 0700 and then used, unlike the folder of
    // another user in the test above.
    EXPECT_EQ(mode_of(spool), 0700u);
    EXPECT_EQ(read_file(victim_file), "do not truncate");
  }
}

// flush_spool sends regular files only: a linked event would post the target's content, a FIFO
// would hold the sender for good.
TEST_F(SpoolFolderTest, FlushSendsNoLinkedOrFifoEventAndTouchesNothingOutside) {
  start_telemetry();
  const auto spool = telemetry_spool_dir();
  ASSERT_TRUE(spool.has_value());
  const fs::path victim_file = base / "private.txt";
  write_file(victim_file, "{\"secret\":\"geheim\"}");
  // The prefixes a, b and c put both planted entries ahead of the real event in name order, so it
  // is sent only if the flush steps past them without blocking or stopping.
  fs::create_symlink(victim_file, *spool / "a-linked.event.json");
  ASSERT_EQ(::mkfifo((*spool / "b-fifo.event.json").c_str(), 0666), 0);
  write_file(*spool / "c-real.event.json", "{\"real\":true}");

  server.expect(STORE_PATH, Reply::status_only(200),
                [](const test::SeenRequest& r) { EXPECT_EQ(r.body, "{\"real\":true}"); });
  flush_spool(*spool);
  server.verify();
  // The real event was answered with 200 and its file is gone, while the planted entries are
  // skipped and left in place.
  EXPECT_EQ(names_in(*spool), (std::set<std::string>{"a-linked.event.json", "b-fifo.event.json"}));
  EXPECT_EQ(read_file(victim_file), "{\"secret\":\"geheim\"}");
}

// A new spool file is the user's alone and is never written through a name planted before it.
TEST_F(SpoolFolderTest, SpoolFilesArePrivateAndNeverWrittenThroughALink) {
  TempDir dir;
  const fs::path victim_file = dir / "precious.txt";
  write_file(victim_file, "keep");
  fs::create_symlink(victim_file, dir / "x.event.json");
  // The existing name makes the write fail. Following the link would have replaced the text in
  // precious.txt.
  EXPECT_FALSE(write_spool_file(dir / "x.event.json", "overwritten"));
  EXPECT_EQ(read_file(victim_file), "keep");
  ASSERT_EQ(::mkfifo((dir / "y.event.json").c_str(), 0666), 0);
  // This must return false at once; a plain open for writing would wait for a reader that does not
  // come.
  EXPECT_FALSE(write_spool_file(dir / "y.event.json", "blocked?"));
  EXPECT_TRUE(write_spool_file(dir / "z.event.json", "fine"));
  EXPECT_EQ(mode_of(dir / "z.event.json"), 0600u);
  // Even a regular file written by the same function is not replaced, so one name takes one event
  // and the first content stays.
  EXPECT_FALSE(write_spool_file(dir / "z.event.json", "again"));  // exclusive
  EXPECT_EQ(read_file(dir / "z.event.json"), "fine");
}

// The result is the text between the "Exception:" line and the closing log line. Its inner line
// break is a bare \n and is kept, while the \r\n that ends the block is dropped.
TEST(SignalCrashText, TheExceptionBlockOfAReport) {
  const std::string report =
      "######################## [START LOG] ########################\r\nVersion: 1.1.0.0\r\n"
      "Time: 2026-01-02 03:04:05\r\nOS: MacOSX x64\r\nThread: main\r\nTerminating: True\r\n\r\n"
      "Exception:\npanicked at <signal>:0:0:\nfatal signal SIGSEGV\r\n"
      "######################## [END LOG] ########################\r\n";
  EXPECT_EQ(signal_crash_text(report), "panicked at <signal>:0:0:\nfatal signal SIGSEGV");
  // The first half of the report ends among the header lines, before the exception heading. The
  // next check has the heading but neither text nor a closing line after it.
  EXPECT_EQ(signal_crash_text(report.substr(0, report.size() / 2)), std::nullopt);  // cut short
  EXPECT_EQ(signal_crash_text("Exception:\n"), std::nullopt);
}

}  // namespace
}  // namespace launcher
