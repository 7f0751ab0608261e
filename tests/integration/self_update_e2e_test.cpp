// The launcher's own update, whole: the built launcher in a fresh game folder against a local
// update server, counting how often the launcher package is fetched. An update that loops, bricks
// the folder or installs a replayed release shows as a count above one or a game that never starts.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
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
using namespace std::chrono_literals;

constexpr std::string_view PACKAGE_PATH = "/launcher.zip";
constexpr std::string_view LAUNCHER_PACKAGES = "/launcher/";

class SelfUpdateRun : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(E2E_PORT);
    if (!server_->listening())
      GTEST_SKIP() << "port " << E2E_PORT << " is taken; the launcher variants are built for it";
    use_client(E2E_CLIENT);
  }

  void use_client(const fs::path& built) { place_executable(built, client()); }
  fs::path client() const { return game_ / "client"; }

  // Starts the launcher and waits for it; a launcher it restarts into (or restores) writes into
  // the same output, so the output is read once `until` holds or a minute has passed.
  std::string run_and_wait_for(const std::function<bool(const std::string&)>& until) {
    ProcessOptions options;
    options.working_dir = elsewhere_.path();
    options.environment["PATH"] = zenity_.path_variable();
    options.environment["DISPLAY"] = ":e2e-fake";
    ChildProcess child(client(), options);
    EXPECT_TRUE(child.wait(120s));
    EXPECT_EQ(child.exit_status(), 0) << child.output();
    for (int i = 0; i < 600 && !until(child.output()); ++i) std::this_thread::sleep_for(100ms);
    wait_until_lock_is_free();
    return child.output();
  }
  std::string run_until_game_started() {
    return run_and_wait_for([](const std::string& out) { return game_started(out); });
  }

  // A launcher started by another one may still hold the folder for a moment.
  void wait_until_lock_is_free() const {
    for (int i = 0; i < 600; ++i) {
      const int fd = ::open((game_ / ".client.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) ::close(fd);
      if (free) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "a launcher kept the folder locked";
  }

  std::size_t package_downloads() const { return server_->count(PACKAGE_PATH); }

  // Announces `launcher` as `version`, with its size and CRC-32 and, when given, a signature tag.
  void announce(std::string_view version, const std::string& launcher, std::string_view signature = "") {
    server_->serve_body(std::string(PACKAGE_PATH), make_zip({{"client", launcher}}));
    std::string extra = fmt::format("<size>{}</size><crc32>{:X}</crc32>\n", launcher.size(), crc32_of(launcher));
    if (!signature.empty()) extra += fmt::format("<signature>{}</signature>\n", signature);
    serve_announcement(*server_, announcement(version, server_->url(PACKAGE_PATH), extra));
  }

  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(game_ / "_update" / "_old", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() != "launcher.pending") out.push_back(it->path());
    }
    return out;
  }

  void expect_rolled_back(const std::string& script, const std::string& reason);

  std::unique_ptr<TestServer> server_;
  FakeZenity zenity_;
  TempDir game_;
  TempDir elsewhere_;
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Serves every file of a published tree at its path below the server's root.
void serve_tree(TestServer& server, const fs::path& tree) {
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    server.serve_body("/" + fs::relative(e.path(), tree).generic_string(), read_text(e.path()));
  }
}

std::string replace_each(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Shell {
  int status = -1;
  std::string output;
};

Shell run_shell(const std::string& script, const fs::path& dir) {
  const fs::path file = dir / "commands.sh";
  write_file(file, "set -eu\n" + script);
  ProcessOptions options;
  options.working_dir = dir;
  options.arguments = {file.string()};
  const ProcessRun run = run_process("/bin/bash", options);
  return {run.exit_status, run.output};
}

TEST_F(SelfUpdateRun, ANewerLauncherIsInstalledOnceAndThenRuns) {
  serve_game(*server_, standard_game());
  const std::string next = read_text(E2E_NEXT_CLIENT);
  announce(E2E_NEXT_VERSION, next);

  const std::string first = run_until_game_started();
  EXPECT_TRUE(game_started(first)) << first;
  EXPECT_EQ(package_downloads(), 1u);
  EXPECT_TRUE(read_text(client()) == next) << "the newer launcher is in place";
  EXPECT_TRUE(zenity_.calls().size() <= 1u) << "no alert beyond the question";

  const std::string second = run_until_game_started();
  EXPECT_TRUE(game_started(second)) << second;
  EXPECT_EQ(package_downloads(), 1u) << "the installed launcher is the announced version";
  EXPECT_LE(backups().size(), 1u);
}

// The loop of the README's old example: the running launcher announced under a higher version.
// Refused once without a download (size and CRC-32 are its own), and never tried again.
TEST_F(SelfUpdateRun, TheRunningLauncherAnnouncedAsNewerIsNotInstalled) {
  serve_game(*server_, standard_game());
  announce("3.1.5", read_text(client()));
  for (int round = 0; round < 3; ++round) {
    const std::string out = run_until_game_started();
    EXPECT_TRUE(game_started(out)) << out;
  }
  EXPECT_EQ(package_downloads(), 0u);
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(server_->count("/api/client/v3/updater"), 3u);
}

TEST_F(SelfUpdateRun, AReplayedSignedReleaseUnderANewerVersionIsRefused) {
  use_client(E2E_SIGNED_CLIENT);
  const std::string running = read_text(client());
  serve_game(*server_, standard_game());
  const std::string old_release = "#!/bin/sh\nexit 0\n";
  announce("9.9.9", old_release, launcher_update_signature("3.0.0", old_release, TEST_SIGNING_PRIVATE_KEY));

  const std::string out = run_until_game_started();
  EXPECT_TRUE(game_started(out)) << out;
  EXPECT_TRUE(read_text(client()) == running);
  EXPECT_LE(package_downloads(), 1u);
  EXPECT_TRUE(backups().empty());
}

TEST_F(SelfUpdateRun, AnOversizedSignedLauncherIsRefusedWithinTheAnnouncedSize) {
  use_client(E2E_SIGNED_CLIENT);
  const std::string running = read_text(client());
  serve_game(*server_, standard_game());
  // 64 MiB that deflate to very little, announced (and signed) as 1 MiB.
  const std::string announced(1024 * 1024, '\0');
  const std::string signature = launcher_update_signature("3.2", announced, TEST_SIGNING_PRIVATE_KEY);
  server_->serve_body(std::string(PACKAGE_PATH), make_zip({{"client", std::string(64 * 1024 * 1024, '\0')}}));
  serve_announcement(
      *server_, announcement("3.2", server_->url(PACKAGE_PATH),
                             fmt::format("<size>{}</size><signature>{}</signature>\n", announced.size(), signature)));

  const std::string out = run_until_game_started();
  EXPECT_TRUE(game_started(out)) << out;
  EXPECT_TRUE(read_text(client()) == running);
  EXPECT_EQ(package_downloads(), 1u);
  const fs::path unpacked = game_ / "_update" / "_self" / "client.exe.new";
  if (fs::exists(unpacked)) {
    EXPECT_LE(fs::file_size(unpacked), announced.size());
  }
}

// A new launcher that never comes up: installed once, rolled back once with the alert, and the
// restored launcher goes on to the game, then and at every later start.
void SelfUpdateRun::expect_rolled_back(const std::string& script, const std::string& reason) {
  const std::string running = read_text(client());
  serve_game(*server_, standard_game());
  announce("3.2", script);

  const std::string first = run_until_game_started();
  EXPECT_TRUE(game_started(first)) << "the restored launcher starts the game\n" << first;
  EXPECT_TRUE(read_text(client()) == running);
  EXPECT_EQ(package_downloads(), 1u);
  const auto calls = zenity_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().title(), "Hata");
  EXPECT_EQ(calls.back().text(), "Yeni sürüm başlatılamadı: " + reason);

  const std::string next = run_until_game_started();
  EXPECT_TRUE(game_started(next)) << next;
  EXPECT_EQ(package_downloads(), 1u) << "the failed version is not tried again";
  EXPECT_EQ(zenity_.calls().size(), calls.size()) << "nothing more to say";
}

TEST_F(SelfUpdateRun, ANewLauncherExiting127IsRolledBack) {
  expect_rolled_back("#!/bin/sh\nexit 127\n", "çıkış kodu 127");
}

TEST_F(SelfUpdateRun, AHangingNewLauncherIsRolledBackAfterTheBound) {
  expect_rolled_back("#!/bin/sh\nexec sleep 600\n", "20 saniye içinde açılmadı");
}

// The README's publishing commands, run as written (the build lines aside, with this build's
// programs and a local address), then the tree they wrote served to the launcher that was announced.
TEST_F(SelfUpdateRun, TheReadmePublishingCommandsWork) {
  const std::string readme = read_text(README_FILE);
  const std::size_t section = readme.find("## Publishing an update (tenants)");
  ASSERT_NE(section, std::string::npos);
  const std::size_t start = readme.find("```sh\n", section);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = readme.find("```", start + 6);
  std::string commands;
  std::istringstream lines(readme.substr(start + 6, end - start - 6));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("cmake ")) commands += line + "\n";
  }
  for (const std::string_view build : {"build/debug/", "build/release/"}) {
    ASSERT_NE(commands.find(build), std::string::npos) << commands;
    commands = replace_each(commands, std::string(build) + "client-publish", "@PUBLISHER@");
    commands = replace_each(commands, std::string(build) + "client", "@LAUNCHER@");
  }
  ASSERT_EQ(commands.find("build/"), std::string::npos) << commands;
  commands = replace_each(commands, "https://cdn.example.net/tessaly", server_->base_url());
  commands = replace_each(commands, "@PUBLISHER@", E2E_PUBLISHER);
  commands = replace_each(commands, "@LAUNCHER@", E2E_CLIENT);

  TempDir work;
  install_files(work / "game", standard_game());
  write_file(work / "branding.json", R"({"name": "Tessaly", "title": "Güncelleme Sistemi"})");
  const Shell shell = run_shell(commands, work.path());
  ASSERT_EQ(shell.status, 0) << commands << shell.output;
  const std::string announced = read_text(work / "tree" / "api/client/v3/updater");
  EXPECT_NE(announced.find("<version>3.1.4</version>"), std::string::npos) << announced;
  EXPECT_NE(announced.find("<signature>ed25519-v1:"), std::string::npos) << announced;

  serve_tree(*server_, work / "tree");
  for (int round = 0; round < 2; ++round) {
    const std::string out = run_until_game_started();
    EXPECT_TRUE(game_started(out)) << out;
  }
  std::size_t launcher_downloads = 0;
  for (const SeenRequest& r : server_->requests()) launcher_downloads += r.path.starts_with(LAUNCHER_PACKAGES);
  EXPECT_EQ(launcher_downloads, 0u);

  // The version the old example gave by hand is refused: it is not the one built in.
  const Shell wrong = run_shell(fmt::format("'{}' publish --game game --out tree2 --base-url {} --launcher '{}' "
                                            "--launcher-version 3.1.5\n",
                                            E2E_PUBLISHER, server_->base_url(), E2E_CLIENT),
                                work.path());
  EXPECT_NE(wrong.status, 0) << wrong.output;
  EXPECT_NE(wrong.output.find("differs from the version 3.1.4 built into the launcher"), std::string::npos)
      << wrong.output;
  EXPECT_FALSE(fs::exists(work / "tree2" / "api/client/v3/updater"));
}

}  // namespace
}  // namespace launcher::test
