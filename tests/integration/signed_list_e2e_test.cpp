// The launcher built with the update key against lists it must refuse: changed after signing,
// signed by an earlier publish, expired, signed with another key or not at all; and a game library
// swapped on disk after a signed install. Nothing of a refused list reaches the game folder.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "fake_zenity.h"
#include "game_fixture.h"
#include "launcher_process.h"
#include "signing.h"
#include "temp_dir.h"
#include "test_server.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view STATEMENT_PATH = "/api/client/v3/filelist.sig";

class SignedList : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(E2E_PORT);
    if (!server_->listening())
      GTEST_SKIP() << "port " << E2E_PORT << " is taken; the launcher variants are built for it";
    serve_announcement(*server_, announcement("3.1.4", server_->url("/launcher.zip")));
    fs::copy_file(E2E_SIGNED_CLIENT, game_ / "client");
    fs::permissions(game_ / "client", fs::perms(0755));
    installed_ = standard_game();
  }

  ProcessRun run(const FakeZenity* zenity = nullptr) {
    ProcessOptions options;
    options.working_dir = game_.path();
    if (zenity != nullptr) {
      options.environment["PATH"] = zenity->path_variable();
      options.environment["DISPLAY"] = ":e2e-fake";
    }
    ProcessRun result = run_process(game_ / "client", options);
    EXPECT_EQ(result.exit_status, 0) << result.output;
    return result;
  }

  // A signed install of the standard game, accepted with this statement version.
  void install_signed(uint64_t version) {
    serve_game(*server_, installed_, {}, {.version = version});
    const ProcessRun first = run();
    ASSERT_TRUE(game_started(first.output)) << first.output;
    expect_unchanged();
  }

  void expect_unchanged() const {
    for (const GameFile& f : installed_) EXPECT_EQ(read_file(game_ / f.name), f.content) << f.name;
  }

  std::size_t packages_fetched() const {
    std::size_t n = 0;
    for (const SeenRequest& r : server_->requests()) n += r.path.starts_with("/packages/") ? 1 : 0;
    return n;
  }

  // The standard game with new tile data, which a refused list must not bring in.
  std::vector<GameFile> changed_game() const {
    std::vector<GameFile> files = installed_;
    files[1].content += "tiles of a list that must not be installed\n";
    files[1].last_modified += 3600;
    return files;
  }

  std::unique_ptr<TestServer> server_;
  TempDir game_;
  std::vector<GameFile> installed_;
};

TEST_F(SignedList, RefusedListsLeaveTheGameAsInstalledAndStartIt) {
  const uint64_t accepted = unix_seconds_now();
  install_signed(accepted);
  const std::size_t installed_packages = packages_fetched();

  struct Case {
    const char* what;
    ListSigning signing;
    bool tamper = false;             // the list's bytes change after signing
    std::size_t statement_requests;  // a mismatch or a missing statement is asked for twice
  };
  const Case cases[] = {
      {"a list changed after signing", {}, true, 2},
      {"a statement from an older publish", {.version = accepted - 100}, false, 1},
      {"an expired statement", {.version = accepted + 10, .valid_seconds = -60}, false, 1},
      {"a statement signed with another key",
       {.version = accepted + 10, .private_key = std::string(OTHER_SIGNING_PRIVATE_KEY)},
       false,
       1},
      {"no statement at all", {.sign = false}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t packages_before = packages_fetched();
    const std::size_t statements_before = server_->count(STATEMENT_PATH);
    server_->serve(std::string(STATEMENT_PATH), [](const SeenRequest&) { return Reply::status_only(404); });
    std::string list = serve_packages(*server_, changed_game());
    serve_list(*server_, list, c.signing);
    if (c.tamper) serve_list(*server_, list + " ", {.sign = false});
    const ProcessRun refused = run();
    EXPECT_TRUE(game_started(refused.output)) << "the files on disk are complete: " << refused.output;
    EXPECT_EQ(packages_fetched(), packages_before);
    EXPECT_EQ(server_->count(STATEMENT_PATH) - statements_before, c.statement_requests);
    expect_unchanged();
  }
  EXPECT_EQ(installed_packages, installed_.size());
}

TEST_F(SignedList, AStatementAMomentBehindItsListIsFetchedOnceMore) {
  const auto files = changed_game();
  const std::string list = serve_packages(*server_, files);
  const uint64_t now = unix_seconds_now();
  const std::string stale =
      file_list_statement("the list before this publish", now, now + 3600, TEST_SIGNING_PRIVATE_KEY);
  const std::string fresh = file_list_statement(list, now, now + 3600, TEST_SIGNING_PRIVATE_KEY);
  serve_list(*server_, list, {.sign = false});
  auto asked = std::make_shared<std::atomic<int>>(0);
  server_->serve(std::string(STATEMENT_PATH), [asked, stale, fresh](const SeenRequest&) {
    return Reply::ok(asked->fetch_add(1) == 0 ? stale : fresh);
  });
  const ProcessRun run_result = run();
  EXPECT_TRUE(game_started(run_result.output)) << run_result.output;
  EXPECT_EQ(asked->load(), 2);
  for (const GameFile& f : files) EXPECT_EQ(read_file(game_ / f.name), f.content) << f.name;
}

TEST_F(SignedList, AGameLibrarySwappedAfterTheInstallIsNotLoaded) {
  // Before any signed install the files on disk are the player's own and start as they are.
  install_files(game_.path(), installed_);
  server_->serve("/api/client/v3/filelist", [](const SeenRequest&) { return Reply::status_only(404); });
  const ProcessRun before = run();
  EXPECT_TRUE(game_started(before.output)) << before.output;

  fs::remove(game_ / "zarn.dylib");
  install_signed(unix_seconds_now());
  // Still a library that loads and runs: only its bytes differ from the listed ones.
  const std::string swapped = installed_[0].content + "appended";
  write_file(game_ / "zarn.dylib", swapped);
  server_->serve("/api/client/v3/filelist", [](const SeenRequest&) { return Reply::status_only(404); });
  FakeZenity zenity;
  const ProcessRun refused = run(&zenity);
  EXPECT_FALSE(game_started(refused.output)) << refused.output;
  EXPECT_EQ(read_file(game_ / "zarn.dylib"), swapped);
  bool told = false;
  for (const DialogCall& call : zenity.calls())
    told = told || call.text().find("zarn.dylib doğrulanamadı") != std::string::npos;
  EXPECT_TRUE(told) << "the player is told why the game does not start";
}

}  // namespace
}  // namespace launcher::test
