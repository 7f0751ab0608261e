// The publisher and the launcher together: a tree written by client-publish, served file by file
// by the test server, installed and kept up to date by the built launcher.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "game_fixture.h"
#include "launcher_process.h"
#include "publish/publisher.h"
#include "signing.h"
#include "temp_dir.h"
#include "test_server.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& path, int64_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PublishedGame : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(E2E_PORT);
    if (!server_->listening())
      GTEST_SKIP() << "port " << E2E_PORT << " is taken; the launcher variants are built for it";
    serve_announcement(*server_, announcement("3.1.4", server_->url("/launcher.zip")));
    files_ = standard_game();
    files_.push_back({"Data/maps/area0.dat", std::string(20000, 'm')});
    for (const GameFile& f : files_) {
      write_file(source_ / f.name, f.content);
      set_mtime(source_ / f.name, f.last_modified);
    }
    // Published as a tenant does, signed, and installed by a launcher built with the key.
    write_file(key_file_, ed25519_private_key_pem(TEST_SIGNING_PRIVATE_KEY));
    fs::copy_file(E2E_SIGNED_CLIENT, player_ / "client");
    fs::permissions(player_ / "client", fs::perms(0755));
  }

  Result<publish::PublishSummary, std::string> publish(const fs::path& tree,
                                                       std::optional<fs::path> previous_list = std::nullopt) {
    publish::PublishOptions options;
    options.game_dir = source_.path();
    options.out_dir = tree;
    options.base_url = server_->base_url();
    options.previous_list = std::move(previous_list);
    options.jobs = 2;
    options.signing_key = key_file_;
    return publish::publish_tree(options);
  }

  // Every file of the tree under its path; read at request time, so a republish is seen at once.
  void serve_tree(const fs::path& tree) {
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (!entry.is_regular_file()) continue;
      const fs::path file = entry.path();
      server_->serve("/" + fs::relative(file, tree).string(), [file](const SeenRequest& r) {
        Reply reply = range_reply(r, read_file(file));
        if (file.filename() == "filelist") reply.content_type = "application/json";
        return reply;
      });
    }
  }

  std::size_t packages_fetched() const {
    std::size_t n = 0;
    for (const SeenRequest& r : server_->requests()) n += r.path.starts_with("/packages/") ? 1 : 0;
    return n;
  }

  ProcessRun run_launcher() {
    ProcessOptions options;
    options.working_dir = player_.path();
    ProcessRun run = run_process(player_ / "client", options);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_TRUE(game_started(run.output)) << run.output;
    return run;
  }

  void expect_installed() const {
    for (const GameFile& f : files_) EXPECT_EQ(read_file(player_ / f.name), f.content) << f.name;
  }

  std::unique_ptr<TestServer> server_;
  std::vector<GameFile> files_;
  TempDir source_;
  TempDir trees_;
  TempDir player_;
  TempDir keys_;
  fs::path key_file_ = keys_ / "list.key";
};

TEST_F(PublishedGame, AFreshCopyOfAnUnchangedBuildIsNotFetchedAgain) {
  const fs::path tree = trees_ / "tree";
  ASSERT_TRUE(publish(tree));
  serve_tree(tree);
  run_launcher();
  expect_installed();
  EXPECT_EQ(packages_fetched(), files_.size());

  // What a CI artifact or a fresh checkout does to a build: every file gets a new time.
  for (const GameFile& f : files_) set_mtime(source_ / f.name, f.last_modified + 86400);
  auto touched = publish(tree);
  ASSERT_TRUE(touched) << touched.error();
  EXPECT_TRUE(touched->rebuilt.empty());
  EXPECT_EQ(touched->times_kept, files_.size());
  serve_tree(tree);
  run_launcher();
  EXPECT_EQ(packages_fetched(), files_.size()) << "a touched but unchanged file was fetched again";

  // A new machine publishing into an empty tree takes the times from the live list.
  const fs::path fresh = trees_ / "fresh";
  auto from_list = publish(fresh, tree / publish::FILE_LIST_PATH);
  ASSERT_TRUE(from_list) << from_list.error();
  EXPECT_EQ(from_list->times_kept, files_.size());
  serve_tree(fresh);
  run_launcher();
  EXPECT_EQ(packages_fetched(), files_.size());
  expect_installed();

  // A changed file still is: the time follows the content.
  files_.back().content += "changed";
  write_file(source_ / files_.back().name, files_.back().content);
  ASSERT_TRUE(publish(fresh));
  serve_tree(fresh);
  run_launcher();
  EXPECT_EQ(packages_fetched(), files_.size() + 1);
  expect_installed();
}

TEST_F(PublishedGame, AFileRemovedFromTheGameIsDeletedOnlyWhereItIsStillAsPublished) {
  for (const char* name : {"Data/old.map", "Data/edited.map"}) {
    files_.push_back({name, std::string("published ") + name});
    write_file(source_ / name, files_.back().content);
  }
  const fs::path tree = trees_ / "tree";
  ASSERT_TRUE(publish(tree));
  serve_tree(tree);
  run_launcher();
  expect_installed();
  write_file(player_ / "Data" / "edited.map", "the player's own edit");
  write_file(player_ / "Data" / "mine.map", "published Data/old.map");  // same bytes, never listed

  fs::remove(source_ / "Data" / "old.map");
  fs::remove(source_ / "Data" / "edited.map");
  files_.resize(files_.size() - 2);
  auto second = publish(tree);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->removed_listed, 2u);
  serve_tree(tree);
  const ProcessRun run = run_launcher();
  EXPECT_FALSE(fs::exists(player_ / "Data" / "old.map")) << run.output;
  EXPECT_EQ(read_file(player_ / "Data" / "edited.map"), "the player's own edit");
  EXPECT_EQ(read_file(player_ / "Data" / "mine.map"), "published Data/old.map");
  expect_installed();
}

}  // namespace
}  // namespace launcher::test
