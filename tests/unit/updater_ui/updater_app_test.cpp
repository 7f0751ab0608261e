#include "updater_ui/updater_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "temp_dir.h"
#include "updater_ui/window_session.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

struct RecordingWindow final : WindowControl {
  bool system_close = false;
  int close_requests = 0, focus_calls = 0, hide_calls = 0;
  std::vector<bool> floating;
  bool close_requested() const override { return system_close || close_requests > 0; }
  void request_close() override { ++close_requests; }
  void set_floating(bool f) override { floating.push_back(f); }
  void focus() override { ++focus_calls; }
  void hide() override { ++hide_calls; }
};

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

class FrameLogicTest : public testing::Test {
 protected:
  SessionObjects objects;
  std::atomic<int> worker_runs{0};
  std::atomic<bool> release_worker{false};
  RecordingWindow window;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

  FrameLogicTest() {
    objects.session = SessionHandle::create();
    objects.lock = std::make_shared<LockHolder>(-1);
  }
  ~FrameLogicTest() override {
    release_worker = true;
    finish_closed_window(objects, 5s);
  }

  UpdaterApp make_app(std::optional<Appearance> branding = Appearance{}) {
    return UpdaterApp(AppConfig{"http://127.0.0.1:1", "/game", "/game/client", std::move(branding)}, objects.session,
                      objects, [this](WorkerConfig config) {
                        EXPECT_EQ(config.base_url, "http://127.0.0.1:1");
                        EXPECT_EQ(config.game_dir, "/game");
                        EXPECT_TRUE(config.branding_job.has_value());
                        EXPECT_EQ(config.stop_requested, objects.stop_requested);
                        EXPECT_EQ(config.branding_result, objects.branding_result);
                        ++worker_runs;
                        while (!release_worker && !config.stop_requested->load()) std::this_thread::sleep_for(5ms);
                      });
  }
  std::optional<SessionOutcome> window_result() { return objects.window_result->copy().value(); }
};

TEST_F(FrameLogicTest, FirstFrameStartsTheWorkerAndRaisesTheWindowOnce) {
  UpdaterApp app = make_app();
  app.frame_logic(now, window, ".");
  EXPECT_TRUE(app.worker_started());
  EXPECT_EQ(window.floating, std::vector<bool>{true});
  EXPECT_EQ(window.focus_calls, 1);
  EXPECT_TRUE(objects.worker_handle->read([](const auto& h) { return h.has_value(); }).value());

  app.frame_logic(now, window, ".");
  EXPECT_EQ(window.floating, (std::vector<bool>{true, false}));
  EXPECT_EQ(app.raise_stage(), 2);
  app.frame_logic(now, window, ".");
  EXPECT_EQ(window.floating.size(), 2u);

  release_worker = true;
  for (int i = 0; i < 200 && worker_runs == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(worker_runs, 1);
  EXPECT_FALSE(objects.stop_requested->load());
}

TEST_F(FrameLogicTest, ACloseFromTheSystemStopsTheSession) {
  UpdaterApp app = make_app();
  app.frame_logic(now, window, ".");
  EXPECT_FALSE(objects.stop_requested->load());
  window.system_close = true;
  app.frame_logic(now, window, ".");
  EXPECT_TRUE(objects.stop_requested->load());
}

TEST_F(FrameLogicTest, OutcomesDecideWhetherTheWindowCloses) {
  UpdaterApp app = make_app();
  app.frame_logic(now, window, ".");

  objects.session.set_outcome(SessionOutcome::failed());
  app.frame_logic(now, window, ".");
  EXPECT_EQ(window.close_requests, 0);
  EXPECT_FALSE(window_result().has_value());

  objects.session.set_outcome(SessionOutcome::restart("/game/_update/_old/client"));
  app.frame_logic(now, window, ".");
  EXPECT_EQ(window.close_requests, 1);
  EXPECT_EQ(window_result(), SessionOutcome::restart("/game/_update/_old/client"));

  objects.session.set_outcome(SessionOutcome::launch_game());
  app.frame_logic(now, window, ".");
  app.frame_logic(now + 1s, window, ".");
  EXPECT_EQ(window.hide_calls, 1);  // hidden once only
  EXPECT_EQ(window_result(), SessionOutcome::launch_game());
  EXPECT_TRUE(objects.session.snapshot()->frozen_elapsed.has_value());
}

TEST_F(FrameLogicTest, TransferFiguresAreWrittenWhileFilesArePlanned) {
  UpdaterApp app = make_app();
  objects.session.counters()->files_total = 1;
  objects.session.counters()->total_download_bytes = 2048;
  objects.session.counters()->downloaded_bytes = 1024;
  app.frame_logic(now, window, ",");
  const auto state = objects.session.snapshot();
  EXPECT_EQ(state->transfer_line, "1 KB / 2 KB");
  EXPECT_EQ(state->percent_text, "%50,0");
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

class WindDownTest : public testing::Test {
 protected:
  SessionObjects objects;
  int fd = open_descriptor();

  WindDownTest() {
    objects.session = SessionHandle::create();
    objects.lock = std::make_shared<LockHolder>(fd);
  }
  void start_worker(std::function<void()> body) {
    objects.worker_handle->update([&](auto& slot) { slot = platform::spawn("test-worker", 1 << 20, std::move(body)); });
  }
};

TEST_F(WindDownTest, LaunchGameHandsTheLockBackWithoutWaitingForTheWorker) {
  std::atomic<bool> release{false};
  start_worker([&] {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  objects.window_result->update([](auto& r) { r = SessionOutcome::launch_game(); });
  const LauncherOutcome outcome = finish_closed_window(objects, 10s);
  EXPECT_EQ(outcome, LauncherOutcome::launch_game(fd));
  EXPECT_TRUE(descriptor_open(fd));
  EXPECT_FALSE(objects.stop_requested->load());
  release = true;
  objects.worker_handle->update([](auto& slot) { slot->join(); });
  ::close(fd);
}

TEST_F(WindDownTest, ClosingStopsTheWorkerAndEndsWithExitOrTheRecordedRestart) {
  start_worker([this] {
    while (!objects.stop_requested->load()) std::this_thread::sleep_for(5ms);
  });
  objects.session.set_outcome(SessionOutcome::failed());
  EXPECT_EQ(finish_closed_window(objects, 10s), LauncherOutcome::exit());
  EXPECT_TRUE(objects.stop_requested->load());
  EXPECT_FALSE(descriptor_open(fd));
}

TEST_F(WindDownTest, ARestartRecordedByTheSessionIsKept) {
  objects.session.set_outcome(SessionOutcome::restart("/game/_update/_old/client"));
  EXPECT_EQ(finish_closed_window(objects, 10s), LauncherOutcome::restart("/game/_update/_old/client"));
  EXPECT_FALSE(descriptor_open(fd));
}

TEST_F(WindDownTest, AWorkerThatDoesNotStopIsLeftBehind) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  start_worker([release] {
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  EXPECT_EQ(finish_closed_window(objects, 100ms), LauncherOutcome::exit());
  *release = true;
}

TEST_F(WindDownTest, HeadlessSessionEndsWithTheWorkersOutcome) {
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
    SessionObjects o;
    o.session = SessionHandle::create();
    const int lock_fd = open_descriptor();
    o.lock = std::make_shared<LockHolder>(lock_fd);
    std::atomic<bool> had_branding{true};
    const LauncherOutcome outcome = run_headless_session(
        o, AppConfig{"http://127.0.0.1:1", "/game", "/game/client", Appearance{}}, [&](WorkerConfig config) {
          had_branding = config.branding_job.has_value();
          config.session.set_outcome(c.set);
        });
    EXPECT_EQ(outcome.kind, c.expected) << static_cast<int>(c.set.kind);
    EXPECT_FALSE(had_branding);
    EXPECT_EQ(descriptor_open(lock_fd), c.lock_returned);
    if (c.lock_returned) {
      EXPECT_EQ(outcome.lock_fd, lock_fd);
      ::close(lock_fd);
    }
  }
}

// Without a display the window cannot open: the failure is noted in "error.log" and the session
// runs anyway.
TEST(WindowSession, WithoutADisplayTheSessionRunsHeadless) {
  test::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  const int fd = open_descriptor();
  std::atomic<int> runs{0};
  const LauncherOutcome outcome =
      run_window_session(WindowSessionConfig{"http://127.0.0.1:1", dir.path(), dir / "client", fd, Appearance{}},
                         [&](WorkerConfig config) {
                           ++runs;
                           config.session.set_outcome(SessionOutcome::failed());
                         });
  std::filesystem::current_path(previous);

  EXPECT_EQ(outcome, LauncherOutcome::exit());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(descriptor_open(fd));
  const std::string log = test::read_file(dir / "error.log");
  EXPECT_EQ(log.rfind("Güncelleme penceresi açılamadı: ", 0), 0u) << log;
  EXPECT_EQ(log.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace launcher
