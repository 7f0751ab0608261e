// The built launcher with its window open on a private X server: the session ends the way it does
// without a display, and the window follows it (closing itself for the game, staying open after a
// failure until the user closes it, cancelling the downloads when closed early).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "fake_zenity.h"
#include "game_fixture.h"
#include "launcher_process.h"
#include "temp_dir.h"
#include "test_server.h"
#include "updater/staging.h"
#include "x11_window.h"
#include "xvfb_server.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The closed window's wind-down waits at most 10 s for the session; this leaves room for a slow
// machine without letting a launcher that hangs pass.
constexpr auto WIND_DOWN_LIMIT = 25s;

bool lock_is_free(const fs::path& game_dir) {
  const int fd = ::open((game_dir / ".client.lock").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::vector<fs::path> part_files(const fs::path& game_dir) {
  std::vector<fs::path> parts;
  std::error_code ec;
  // In the staging folder's shard folders.
  for (const auto& e : fs::recursive_directory_iterator(game_dir / "_update", ec)) {
    if (e.path().string().ends_with(".zip.part")) parts.push_back(e.path());
  }
  return parts;
}

class WindowedLauncherRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const auto executable = XvfbServer::find_executable()) xvfb_ = new XvfbServer(*executable);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (xvfb_ == nullptr) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(xvfb_->running()) << xvfb_->failure();
    server_ = std::make_unique<TestServer>(E2E_PORT);
    if (!server_->listening())
      GTEST_SKIP() << "port " << E2E_PORT << " is taken; the launcher variants are built for it";
    x11_ = std::make_unique<X11Client>(xvfb_->display());
    ASSERT_TRUE(x11_->connected());
    fs::copy_file(E2E_CLIENT, game_ / "client");
    fs::permissions(game_ / "client", fs::perms(0755));
    serve_announcement(*server_, announcement("3.1.4", server_->url("/launcher.zip")));
    // The window refreshes the tenant's appearance; a headless session does not ask for it.
    server_->serve("/api/bootstrap/v3", [](const SeenRequest&) {
      Reply r = Reply::ok(R"({"bootstrap":{"title":"Tessaly","colors":{"primary":"#ec4899"}}})");
      r.content_type = "application/json";
      return r;
    });
    server_->serve("/tenancy/assets/settings/general/logo.png",
                   [](const SeenRequest&) { return Reply::status_only(404); });
  }

  std::unique_ptr<ChildProcess> start(const FakeZenity& zenity) {
    ProcessOptions options;
    options.working_dir = elsewhere_.path();
    options.environment["DISPLAY"] = xvfb_->display();
    options.environment["PATH"] = zenity.path_variable();
    // Mesa keeps allocations for the life of the process that cannot be told from leaks.
    options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    return std::make_unique<ChildProcess>(game_ / "client", options);
  }

  // The launcher's window, shown as the user sees it.
  WindowView shown_window(ChildProcess& launcher) {
    const auto view = x11_->wait_for_window(launcher.pid(), 30);
    EXPECT_TRUE(view.has_value()) << launcher.output();
    if (!view) return {};
    EXPECT_EQ(view->title, "Brimvale Updater");
    EXPECT_EQ(view->width, 600);
    EXPECT_EQ(view->height, 640);
    return *view;
  }

  void expect_no_window_error() const {
    EXPECT_FALSE(fs::exists(game_ / "error.log")) << read_file(game_ / "error.log");
    EXPECT_FALSE(fs::exists(elsewhere_ / "error.log")) << read_file(elsewhere_ / "error.log");
  }

  static XvfbServer* xvfb_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<X11Client> x11_;
  TempDir game_;
  TempDir elsewhere_;
};

XvfbServer* WindowedLauncherRun::xvfb_ = nullptr;

TEST_F(WindowedLauncherRun, LaunchGameClosesTheWindowAndHandsTheLockToTheGame) {
  const auto files = standard_game();
  // Held back a moment, so the window is surely seen before the session is over.
  serve_game(*server_, files, [](const SeenRequest& r, const std::string& zip) {
    Reply reply = range_reply(r, zip);
    reply.answer_delay = 1s;
    return reply;
  });
  FakeZenity zenity;
  auto launcher = start(zenity);
  shown_window(*launcher);

  ASSERT_TRUE(launcher->wait(60s)) << launcher->output();
  EXPECT_EQ(launcher->exit_status(), 0) << launcher->output();
  EXPECT_TRUE(game_started(launcher->output())) << launcher->output();
  for (const GameFile& f : files) EXPECT_EQ(read_file(game_ / f.name), f.content) << f.name;
  EXPECT_TRUE(zenity.calls().empty());
  expect_no_window_error();
}

TEST_F(WindowedLauncherRun, FailedSessionKeepsTheWindowOpenUntilTheUserClosesIt) {
  serve_game(*server_, standard_game(), [](const SeenRequest& r, const std::string& zip) {
    return r.path == "/packages/tiledata.mul.zip" ? Reply::status_only(404) : range_reply(r, zip);
  });
  FakeZenity zenity({false});  // "Hayır" to seeing the error log
  auto launcher = start(zenity);
  const WindowView window = shown_window(*launcher);

  // The session is over once the failure has been reported.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (zenity.calls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto calls = zenity.calls();
  ASSERT_EQ(calls.size(), 1u) << launcher->output();
  EXPECT_EQ(calls[0].title(), "Güncelleme Başarısız");

  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(launcher->running()) << "the window closed by itself after a failure\n" << launcher->output();
  const auto still = x11_->window_of(launcher->pid());
  ASSERT_TRUE(still.has_value());
  EXPECT_TRUE(still->viewable);
  EXPECT_FALSE(lock_is_free(game_.path())) << "the open window keeps the folder";

  ASSERT_TRUE(x11_->request_close(window.id));
  ASSERT_TRUE(launcher->wait(WIND_DOWN_LIMIT)) << launcher->output();
  EXPECT_EQ(launcher->exit_status(), 0) << launcher->output();
  EXPECT_TRUE(lock_is_free(game_.path()));
  EXPECT_FALSE(game_started(launcher->output())) << launcher->output();
  EXPECT_FALSE(fs::exists(game_ / "zarn.dylib")) << "nothing is committed when a file fails";
  EXPECT_EQ(zenity.calls().size(), 1u);
  expect_no_window_error();
}

TEST_F(WindowedLauncherRun, ClosingTheWindowDuringDownloadsCancelsAndKeepsThePartFile) {
  const auto files = standard_game();
  auto slow = std::make_shared<std::atomic<bool>>(true);
  serve_game(*server_, files, [slow](const SeenRequest& r, const std::string& zip) {
    Reply reply = range_reply(r, zip);
    if (slow->load()) {
      reply.slow_chunk = 256;
      reply.slow_delay = 100ms;
    }
    return reply;
  });
  FakeZenity zenity;
  auto launcher = start(zenity);
  const WindowView window = shown_window(*launcher);

  // Close once the packages are well under way.
  const fs::path game_dir = game_.path();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server_->body_bytes_sent() < 4096 && launcher->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(server_->body_bytes_sent(), 4096u) << launcher->output();
  ASSERT_TRUE(x11_->request_close(window.id));
  ASSERT_TRUE(launcher->wait(WIND_DOWN_LIMIT)) << "the session was not wound down\n" << launcher->output();
  EXPECT_EQ(launcher->exit_status(), 0) << launcher->output();
  EXPECT_TRUE(lock_is_free(game_dir));
  EXPECT_FALSE(game_started(launcher->output())) << launcher->output();
  for (const GameFile& f : files) EXPECT_FALSE(fs::exists(game_ / f.name)) << f.name << " was committed";
  EXPECT_TRUE(zenity.calls().empty()) << "closing is not a failure to report";

  const auto parts = part_files(game_dir);
  ASSERT_FALSE(parts.empty());
  // The part files are named by a digest of the file's path and version ("1" for every package of
  // the fixture).
  std::map<std::string, std::string> package_of_part;
  for (const GameFile& f : files)
    package_of_part[staging_name_of(f.name, "1") + ".zip.part"] = "/packages/" + f.name + ".zip";
  std::map<std::string, uintmax_t> kept;
  for (const fs::path& p : parts) {
    const auto package = package_of_part.find(p.filename().string());
    ASSERT_NE(package, package_of_part.end()) << p.filename();
    kept[package->second] = fs::file_size(p);
  }
  ASSERT_TRUE(std::any_of(kept.begin(), kept.end(), [](const auto& k) { return k.second > 0; }))
      << "what was downloaded before the close stays for the next run";

  // The next run takes up each package where the part file ends, with the window at work again.
  slow->store(false);
  const std::size_t seen_before = server_->requests().size();
  auto next = start(zenity);
  ASSERT_TRUE(next->wait(60s)) << next->output();
  EXPECT_EQ(next->exit_status(), 0) << next->output();
  EXPECT_TRUE(game_started(next->output())) << next->output();
  const auto requests = server_->requests();
  for (const auto& [path, size] : kept) {
    if (size == 0) continue;
    std::optional<std::string> range;
    for (std::size_t i = seen_before; i < requests.size() && !range; ++i) {
      if (requests[i].path == path) range = requests[i].header("Range").value_or("none");
    }
    EXPECT_EQ(range, "bytes=" + std::to_string(size) + "-") << path;
  }
  expect_no_window_error();
}

}  // namespace
}  // namespace launcher::test
