// The built launcher against packages the list cannot vouch for: a file that keeps the listed
// CRC-32 but not the listed SHA-256, and, in a build with an update key, a file the list does not
// name. Neither reaches the game folder, and the game files stay as they were.

#include <gtest/gtest.h>

#include <memory>

#include "crc_forge.h"
#include "fake_zenity.h"
#include "game_fixture.h"
#include "launcher_process.h"
#include "temp_dir.h"
#include "test_server.h"
#include "zip_builder.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TILES_PACKAGE = "/packages/tiledata.mul.zip";

class VerifiedFilesRun : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(E2E_PORT);
    if (!server_->listening())
      GTEST_SKIP() << "port " << E2E_PORT << " is taken; the launcher variants are built for it";
    serve_announcement(*server_, announcement("3.1.4", server_->url("/launcher.zip")));
    // An earlier install, and a list that moves the tile data on to new content.
    installed_ = standard_game();
    install_files(game_.path(), installed_);
    listed_ = installed_;
    listed_[1].content = "new tiles " + installed_[1].content.substr(10);
    listed_[1].last_modified += 100;
  }

  // Serves the list with the tile data's package holding these entries instead.
  void serve_tiles_package(const std::vector<ZipEntry>& entries) {
    listed_[1].package = entries;
    serve_game(*server_, listed_);
  }

  // Runs the launcher; the failure question is answered by showing the update log, whose text is
  // returned (empty when the run did not fail).
  std::string run_and_read_log(const fs::path& built) {
    place_executable(built, game_ / "client");
    FakeZenity zenity({true, false});  // show the log; do not open it
    ProcessOptions options;
    options.working_dir = elsewhere_.path();
    options.environment["PATH"] = zenity.path_variable();
    options.environment["DISPLAY"] = ":e2e-fake";
    const ProcessRun run = run_process(game_ / "client", options);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    output_ = run.output;
    const fs::path folder = game_ / "Quillbeck" / "tessaly";
    if (!fs::is_directory(folder)) return {};
    std::string log;
    for (const auto& e : fs::directory_iterator(folder)) log += read_file(e.path());
    fs::remove_all(game_ / "Quillbeck");
    return log;
  }

  void expect_game_files_as_installed() const {
    for (const GameFile& f : installed_) {
      ASSERT_TRUE(fs::exists(game_ / f.name)) << f.name;
      EXPECT_TRUE(read_file(game_ / f.name) == f.content) << f.name << " was changed";
    }
  }

  std::unique_ptr<TestServer> server_;
  TempDir game_;
  TempDir elsewhere_;
  std::vector<GameFile> installed_;
  std::vector<GameFile> listed_;
  std::string output_;
};

TEST_F(VerifiedFilesRun, AFileWithTheListedCrcButAnotherSha256IsRefused) {
  const std::string& wanted = listed_[1].content;
  const std::string forged = with_forged_crc32(std::string(wanted.size() - 4, 'x'), crc32_of(wanted));
  ASSERT_EQ(crc32_of(forged), crc32_of(wanted));
  serve_tiles_package({{"tiledata.mul", forged}});

  const std::string log = run_and_read_log(E2E_CLIENT);
  EXPECT_FALSE(game_started(output_)) << output_;
  EXPECT_NE(log.find("tiledata.mul: indirilen dosyanın SHA-256 özeti listedekiyle uyuşmuyor"), std::string::npos)
      << log;
  expect_game_files_as_installed();
  EXPECT_EQ(server_->count(TILES_PACKAGE), 1u) << "a package that fails its digest is not fetched again";
}

TEST_F(VerifiedFilesRun, AnUnlistedEntryIsRefusedByABuildWithAKeyAndInstalledWithout) {
  serve_tiles_package({{"tiledata.mul", listed_[1].content}, {"extra.dylib", "code nobody listed"}});

  const std::string log = run_and_read_log(E2E_SIGNED_CLIENT);
  EXPECT_FALSE(game_started(output_)) << output_;
  EXPECT_NE(log.find("tiledata.mul: pakette listede olmayan bir dosya var: extra.dylib"), std::string::npos) << log;
  expect_game_files_as_installed();
  EXPECT_FALSE(fs::exists(game_ / "extra.dylib"));

  // The same packages with a launcher that has no key: a companion file is part of the package.
  EXPECT_EQ(run_and_read_log(E2E_CLIENT), "");
  EXPECT_TRUE(game_started(output_)) << output_;
  EXPECT_TRUE(read_file(game_ / "tiledata.mul") == listed_[1].content);
  EXPECT_EQ(read_file(game_ / "extra.dylib"), "code nobody listed");
}

}  // namespace
}  // namespace launcher::test
