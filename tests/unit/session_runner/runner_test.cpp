#include "session/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "temp_dir.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr auto LONG_ENOUGH = 1min;  // only a broken runner makes a test wait this long

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// What the stand-in worker saw and did; shared with its thread, which may outlive the test body.
struct Probe {
  std::mutex mutex;
  std::condition_variable_any changed;
  int runs = 0;
  bool released = false;
  bool ended = false;
  bool had_branding = false;
  std::string base_url;
  std::filesystem::path game_dir, executable_path;
  std::stop_token stop;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, LONG_ENOUGH, pred);
  }
  // Blocks the worker until the test releases it, or until the session is stopped when it obeys.
  void hold(bool obey_stop) {
    std::unique_lock lock(mutex);
    if (obey_stop) {
      changed.wait(lock, stop, [&] { return released; });
    } else {
      changed.wait(lock, [&] { return released; });
    }
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  bool has_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
  // Whether the session was stopped, once the worker has run.
  bool stopped() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, LONG_ENOUGH, [&] { return runs > 0; });
    return stop.stop_requested();
  }
};

using Act = std::function<void(const SessionHandle&, Probe&)>;

WorkerBody fake_worker(std::shared_ptr<Probe> probe, Act act) {
  return [probe, act](WorkerConfig config) {
    {
      std::lock_guard lock(probe->mutex);
      ++probe->runs;
      probe->had_branding = config.branding_job.has_value() && config.branding_result != nullptr;
      probe->base_url = config.base_url;
      probe->game_dir = config.game_dir;
      probe->executable_path = config.executable_path;
      probe->stop = config.stop;
    }
    probe->changed.notify_all();
    act(config.session, *probe);
    {
      std::lock_guard lock(probe->mutex);
      probe->ended = true;
    }
    probe->changed.notify_all();
  };
}

// A window that shows its first frame, follows the session through its redraw requests until the
// outcome is not Pending, and then either closes itself for it (like the real window, not for
// Failed) or is closed by the user.
struct FakeWindow {
  bool user_closes = false;
  bool wait_for_outcome = true;

  Result<WindowClosed, std::string> operator()(SessionLink& link, const BrandingResult&) const {
    const auto started_at = std::chrono::steady_clock::now();
    const SessionHandle session = link.session(started_at);
    auto woken = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    link.set_redraw([woken] { woken->second.notify_all(); });
    link.first_frame_shown(started_at);

    SessionOutcome outcome;
    if (wait_for_outcome) {
      std::unique_lock lock(woken->first);
      woken->second.wait_for(lock, LONG_ENOUGH, [&] {
        outcome = session.snapshot()->outcome;
        return outcome.kind != SessionOutcome::Kind::Pending;
      });
    }
    link.set_redraw({});
    if (user_closes || outcome.kind == SessionOutcome::Kind::Failed || outcome.kind == SessionOutcome::Kind::Pending) {
      link.close_requested();
      return WindowClosed{};
    }
    return WindowClosed{outcome};
  }
};

Result<WindowClosed, std::string> no_display(SessionLink&, const BrandingResult&) {
  return unexpected(std::string("no display"));
}

class RunnerTest : public ::testing::Test {
 protected:
  TempDir game;
  std::filesystem::path previous = std::filesystem::current_path();
  int fd = open_descriptor();
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

  // "error.log" goes into the working folder.
  RunnerTest() { std::filesystem::current_path(game.path()); }
  ~RunnerTest() override {
    probe->release();
    EXPECT_TRUE(probe->wait([&] { return probe->ended || probe->runs == 0; }));
    std::filesystem::current_path(previous);
    if (descriptor_open(fd)) ::close(fd);
  }

  SessionRunConfig config(std::chrono::milliseconds worker_wait = WORKER_WAIT) {
    return SessionRunConfig{"http://127.0.0.1:1", game.path(), game / "client", fd, worker_wait};
  }
  std::string error_log() {
    return std::filesystem::exists(game / "error.log") ? test::read_file(game / "error.log") : "";
  }
};

TEST_F(RunnerTest, LaunchGameHandsTheLockBackWithoutWaitingForTheWorker) {
  const LauncherOutcome outcome =
      run_session(config(), FakeWindow{}, fake_worker(probe, [](const SessionHandle& session, Probe& p) {
                    session.set_outcome(SessionOutcome::launch_game());
                    p.hold(false);
                  }));
  EXPECT_EQ(outcome, LauncherOutcome::launch_game(fd));
  EXPECT_TRUE(descriptor_open(fd));
  EXPECT_FALSE(probe->has_ended());
  EXPECT_FALSE(probe->stopped());

  // The worker got the session's settings and, behind a window, the branding job.
  EXPECT_EQ(probe->runs, 1);
  EXPECT_TRUE(probe->had_branding);
  EXPECT_EQ(probe->base_url, "http://127.0.0.1:1");
  EXPECT_EQ(probe->game_dir, game.path());
  EXPECT_EQ(probe->executable_path, game / "client");
  EXPECT_EQ(error_log(), "");
}

// Every ending but LaunchGame stops the session, waits for the worker and closes the lock.
TEST_F(RunnerTest, AClosedWindowStopsTheSessionWaitsForTheWorkerAndClosesTheLock) {
  struct Case {
    const char* name;
    std::optional<SessionOutcome> recorded;  // before the window closes
    bool user_closes;
    LauncherOutcome expected;
  };
  const Case cases[] = {
      {"closed while running", std::nullopt, true, LauncherOutcome::exit()},
      {"closed after a failure", SessionOutcome::failed(), true, LauncherOutcome::exit()},
      {"closed after a restart was recorded", SessionOutcome::restart("/g/_update/_old/client"), true,
       LauncherOutcome::restart("/g/_update/_old/client")},
      {"closed itself for a restart", SessionOutcome::restart("/g/_old"), false, LauncherOutcome::restart("/g/_old")},
      {"closed itself when stopped", SessionOutcome::stopped(), false, LauncherOutcome::exit()},
  };
  for (const Case& c : cases) {
    auto p = std::make_shared<Probe>();
    const int lock_fd = open_descriptor();
    SessionRunConfig run_config = config();
    run_config.lock_fd = lock_fd;
    const LauncherOutcome outcome = run_session(run_config, FakeWindow{c.user_closes, c.recorded.has_value()},
                                                fake_worker(p, [&c](const SessionHandle& session, Probe& probe) {
                                                  if (c.recorded) session.set_outcome(*c.recorded);
                                                  probe.hold(true);
                                                  // Slow to end: a runner that does not wait is caught.
                                                  std::this_thread::sleep_for(50ms);
                                                }));
    EXPECT_EQ(outcome, c.expected) << c.name;
    EXPECT_TRUE(p->stopped()) << c.name;
    EXPECT_TRUE(p->has_ended()) << c.name;
    EXPECT_FALSE(descriptor_open(lock_fd)) << c.name;
  }
}

TEST_F(RunnerTest, AWorkerThatDoesNotStopIsLeftBehindAfterTheWait) {
  const LauncherOutcome outcome = run_session(
      config(50ms), FakeWindow{true, false}, fake_worker(probe, [](const SessionHandle&, Probe& p) { p.hold(false); }));
  EXPECT_EQ(outcome, LauncherOutcome::exit());
  EXPECT_TRUE(probe->stopped());
  EXPECT_FALSE(probe->has_ended());
  EXPECT_FALSE(descriptor_open(fd));
}

// Without a window the worker runs at once, and the runner returns once the outcome is final, even
// while the worker is still busy after its grace; or when the worker ended without one.
TEST_F(RunnerTest, WithoutAWindowTheSessionRunsHeadless) {
  struct Case {
    SessionOutcome set;
    LauncherOutcome::Kind expected;
    bool lock_returned;
  };
  const Case cases[] = {
      {SessionOutcome::failed(), LauncherOutcome::Kind::Exit, false},
      {SessionOutcome::stopped(), LauncherOutcome::Kind::Exit, false},
      {SessionOutcome::restart("/old"), LauncherOutcome::Kind::Restart, false},
      {SessionOutcome::launch_game(), LauncherOutcome::Kind::LaunchGame, true},
      {SessionOutcome::pending(), LauncherOutcome::Kind::Exit, false},  // the worker ended without one
  };
  for (const Case& c : cases) {
    const bool final_outcome = c.set.kind != SessionOutcome::Kind::Pending;
    auto p = std::make_shared<Probe>();
    const int lock_fd = open_descriptor();
    SessionRunConfig run_config = config();
    run_config.lock_fd = lock_fd;
    run_config.worker_end_grace = 10ms;
    const LauncherOutcome outcome =
        run_session(run_config, no_display, fake_worker(p, [&](const SessionHandle& session, Probe& probe) {
                      if (!final_outcome) return;
                      session.set_outcome(c.set);
                      probe.hold(false);
                    }));
    const auto kind = static_cast<int>(c.set.kind);
    EXPECT_EQ(outcome.kind, c.expected) << kind;
    EXPECT_EQ(p->has_ended(), !final_outcome) << kind;
    EXPECT_FALSE(p->had_branding) << kind;
    EXPECT_EQ(descriptor_open(lock_fd), c.lock_returned) << kind;
    if (c.lock_returned) {
      EXPECT_EQ(outcome.lock_fd, lock_fd);
      ::close(lock_fd);
    }
    if (c.set.kind == SessionOutcome::Kind::Restart) {
      EXPECT_EQ(outcome.backup_path, "/old");
    }
    EXPECT_EQ(error_log(), "Güncelleme penceresi açılamadı: no display");
    p->release();
    EXPECT_TRUE(p->wait([&] { return p->ended; }));
  }
}

TEST_F(RunnerTest, AHeadlessWorkerThatCrashesEndsTheSession) {
  const LauncherOutcome outcome = run_session(config(), no_display, [](WorkerConfig config) {
    config.session.set_status("Oyun dosyaları kontrol ediliyor...");
    throw std::runtime_error("worker crashed");
  });
  EXPECT_EQ(outcome, LauncherOutcome::exit());
  EXPECT_FALSE(descriptor_open(fd));
}

// A window that fails after its first frame leaves a running worker: it is wound down like a
// closed window, not started a second time.
TEST_F(RunnerTest, AWindowFailingAfterTheWorkerStartedWindsTheSessionDown) {
  const LauncherOutcome outcome = run_session(
      config(),
      [](SessionLink& link, const BrandingResult&) -> Result<WindowClosed, std::string> {
        link.first_frame_shown(std::chrono::steady_clock::now());
        return unexpected(std::string("context lost"));
      },
      fake_worker(probe, [](const SessionHandle&, Probe& p) { p.hold(true); }));
  EXPECT_EQ(outcome, LauncherOutcome::exit());
  EXPECT_EQ(probe->runs, 1);
  EXPECT_TRUE(probe->stopped());
  EXPECT_TRUE(probe->has_ended());
  EXPECT_FALSE(descriptor_open(fd));
  EXPECT_EQ(error_log(), "Güncelleme penceresi açılamadı: context lost");
}

TEST(InitialState, CachedAppearanceOverridesTheDefaults) {
  Appearance appearance;
  appearance.title = "Tessaly Güncelleyici";
  appearance.accent = Rgb{1, 2, 3};
  const SessionState s = initial_session_state(appearance);
  EXPECT_EQ(s.subtitle, "Tessaly Güncelleyici");
  EXPECT_EQ(s.accent_color, (Rgb{1, 2, 3}));
  EXPECT_EQ(s.primary_color, DEFAULT_PRIMARY_COLOR);
  EXPECT_EQ(initial_session_state({}).subtitle, "GÜNCELLEME SİSTEMİ");
}

}  // namespace
}  // namespace launcher
