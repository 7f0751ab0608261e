// Delta updates as players meet them: a tree written by client-publish, served by the test server,
// and the built launcher bringing an older install up to date from the changed chunks alone.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "game_fixture.h"
#include "launcher_process.h"
#include "publish/delta_files.h"
#include "publish/publisher.h"
#include "temp_dir.h"
#include "test_server.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* BIG = "Data/world.mul";

// The same seed gives the same bytes in each run, and random bytes barely compress, so the byte
// counts checked below reflect the chunks sent and not compression.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Each test drives the whole chain: files_ is written to source_, publish() turns that into
// tree(), the server offers it, and the launcher runs inside a player folder. files_ doubles as
// the expected content, so a change to it must be written and published before the next run.
class DeltaGame : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(E2E_PORT);
    if (!server_->listening())
      GTEST_SKIP() << "port " << E2E_PORT << " is taken; the launcher variants are built for it";
    serve_announcement(*server_, announcement("3.1.4", server_->url("/launcher.zip")));
    files_ = standard_game();
    // Must stay last: change_big_file() takes files_.back() for the big file.
    files_.push_back({BIG, noise(4 * 1024 * 1024, 1)});
    write_source();
    for (const fs::path& dir : {old_player_.path(), new_player_.path()}) {
      fs::copy_file(E2E_CLIENT, dir / "client");
      fs::permissions(dir / "client", fs::perms(0755));
    }
  }

  void write_source() {
    for (const GameFile& f : files_) write_file(source_ / f.name, f.content);
  }

  void publish() {
    publish::PublishOptions options;
    options.game_dir = source_.path();
    options.out_dir = tree();
    options.base_url = server_->base_url();
    options.jobs = 2;
    auto result = publish::publish_tree(options);
    ASSERT_TRUE(result) << result.error();
    serve_tree();
  }

  fs::path tree() const { return trees_ / "tree"; }

  // Every file of the tree, read at request time, with ranges; `pack` answers pack requests when set.
  void serve_tree() {
    for (const auto& entry : fs::recursive_directory_iterator(tree())) {
      if (!entry.is_regular_file()) continue;
      const fs::path file = entry.path();
      server_->serve("/" + fs::relative(file, tree()).string(), [this, file](const SeenRequest& r) {
        // Looked up at request time, so a test can swap pack_reply_ between launches without
        // serving the tree again.
        if (file.extension() == ".pack" && pack_reply_) return pack_reply_(r, read_file(file));
        Reply reply = range_reply(r, read_file(file));
        if (file.filename() == "filelist") reply.content_type = "application/json";
        return reply;
      });
    }
  }

  // A new version of the big file: a few scattered places changed, some bytes inserted.
  void change_big_file() {
    // The replacements keep the length; the insertion then shifts everything behind it, so the
    // edit at 2,000,000 ends up at 2,003,000 and the file grows by 3,000 bytes. The seeds are
    // fixed: on a second call the bytes at 300,000 are already the same, but the two later edits
    // and the insertion still make a new version.
    std::string& big = files_.back().content;
    for (std::size_t at : {300'000u, 2'000'000u, 3'900'000u})
      big.replace(at, 500, noise(500, static_cast<unsigned>(at)));
    big.insert(1'000'000, noise(3000, 5));
    write_source();
  }

  ProcessRun run_launcher(const fs::path& dir) {
    ProcessOptions options;
    options.working_dir = dir;
    ProcessRun run = run_process(dir / "client", options);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_TRUE(game_started(run.output)) << run.output;
    return run;
  }

  void expect_installed(const fs::path& dir) const {
    for (const GameFile& f : files_) EXPECT_EQ(read_file(dir / f.name), f.content) << f.name;
  }

  // Counts from the server's start, so tests compare a count from before a run with one from after
  // it.
  std::size_t count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const SeenRequest& r : server_->requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
  uint64_t pack_bytes() const {
    uint64_t n = 0;
    std::set<std::string> seen;
    for (const SeenRequest& r : server_->requests()) {
      // The sent count is asked for by path, so a pack requested several times must be added once:
      // three range requests to one pack add its total a single time.
      if (r.path.starts_with("/delta/") && r.path.ends_with(".pack") && seen.insert(r.path).second) {
        n += server_->body_bytes_sent(r.path);
      }
    }
    return n;
  }
  std::string big_package_prefix() const { return "/packages/Data_world.mul."; }

  // The old install, then the changed build published.
  void install_then_change() {
    publish();
    run_launcher(old_player_.path());
    expect_installed(old_player_.path());
    change_big_file();
    publish();
  }

  std::unique_ptr<TestServer> server_;
  std::vector<GameFile> files_;
  std::function<Reply(const SeenRequest&, const std::string&)> pack_reply_;
  TempDir source_;
  TempDir trees_;
  TempDir old_player_;
  TempDir new_player_;
};

TEST_F(DeltaGame, AnOlderInstallFetchesOnlyTheChangedChunksAndEndsEqualToAFreshInstall) {
  install_then_change();
  const std::size_t packages_before = count_prefix(big_package_prefix());
  run_launcher(old_player_.path());
  expect_installed(old_player_.path());
  EXPECT_EQ(count_prefix(big_package_prefix()), packages_before) << "the big file's package was fetched";
  EXPECT_GT(pack_bytes(), 0u);
  // The limit is an eighth of the 4 MiB file; the edits come to 4,500 bytes before rounding up to
  // whole chunks.
  EXPECT_LT(pack_bytes(), 512u * 1024) << "far more than the changed chunks";

  run_launcher(new_player_.path());  // a fresh install takes the packages
  // Shows that the counter does move when the package is fetched, which gives the equality above
  // its meaning.
  EXPECT_EQ(count_prefix(big_package_prefix()), packages_before + 1);
  for (const GameFile& f : files_) {
    EXPECT_EQ(read_file(old_player_ / f.name), read_file(new_player_ / f.name)) << f.name;
  }
  EXPECT_FALSE(fs::exists(old_player_ / "_update"));
}

TEST_F(DeltaGame, ABrokenDeltaFallsBackToThePackageAndStillInstallsTheNewFile) {
  // Each case is the next version of the build, installed over the one before.
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Order matters: the second case clears the reply set by the first, and the third relies on it
  // staying cleared so that its damaged bytes are served.
  const std::vector<Case> cases = {
      {"ranges ignored",
       [this] { pack_reply_ = [](const SeenRequest&, const std::string& body) { return Reply::ok(body); }; }},
      {"index gone",
       [this] {
         pack_reply_ = nullptr;
         for (const auto& e : fs::directory_iterator(tree() / "delta")) {
           if (e.path().extension() == ".idx") fs::remove(e.path());
         }
       }},
      {"corrupted chunks",
       [this] {
         for (const auto& e : fs::directory_iterator(tree() / "delta")) {
           if (e.path().extension() != ".pack") continue;
           std::string pack = read_file(e.path());
           // Flips one bit at offsets 64, 4160, 8256 and so on; the length is unchanged, so the
           // damage shows in the content alone.
           for (std::size_t at = 64; at < pack.size(); at += 4096) pack[at] = static_cast<char>(pack[at] ^ 0x40);
           write_file(e.path(), pack);
         }
       }},
  };
  publish();
  run_launcher(old_player_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    change_big_file();
    publish();
    // Comes after publish() because two of the cases alter the published files, which the server
    // reads when asked.
    c.spoil();
    const std::size_t packages_before = count_prefix(big_package_prefix());
    const ProcessRun run = run_launcher(old_player_.path());
    expect_installed(old_player_.path());
    EXPECT_EQ(count_prefix(big_package_prefix()), packages_before + 1) << "no fallback to the package" << run.output;
  }
}

// The length a "bytes=a-b" request asks for.
uint64_t range_length(const std::string& range) {
  unsigned long long a = 0, b = 0;
  // Both ends are inclusive: "bytes=0-8191" gives 8191 - 0 + 1 = 8192. A missing, open-ended or
  // reversed range gives 0, which the waiting loop takes as not yet known.
  if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b) != 2 || b < a) return 0;
  return b - a + 1;
}

TEST_F(DeltaGame, ALauncherKilledMidDeltaResumesWithoutFetchingAChunkTwice) {
  install_then_change();
  // The changed chunks lie side by side in the new pack: one range, sent slowly, and the launcher
  // is killed half-way through it.
  constexpr std::size_t PIECE = 8192;
  std::mutex mutex;
  std::vector<std::string> ranges;
  pack_reply_ = [&](const SeenRequest& r, const std::string& body) {
    {
      std::lock_guard lock(mutex);
      ranges.push_back(r.header("Range").value_or(""));
    }
    Reply reply = range_reply(r, body);
    // At 8,192 bytes per 50 ms, about 160 KiB a second, the 5 ms polling below can catch the
    // transfer half-way.
    reply.slow_chunk = PIECE;
    reply.slow_delay = std::chrono::milliseconds(50);
    return reply;
  };
  const auto pack_path = [&] {
    for (const SeenRequest& r : server_->requests()) {
      if (r.path.ends_with(".pack")) return r.path;
    }
    return std::string();
  };
  uint64_t first_sent = 0;
  uint64_t length = 0;
  {
    ProcessOptions options;
    options.working_dir = old_player_.path();
    ChildProcess child(old_player_ / "client", options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (!ranges.empty()) length = range_length(ranges[0]);
      }
      if (length > 0 && server_->body_bytes_sent(pack_path()) >= length / 2) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the delta never got half-way";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.kill();
    first_sent = server_->body_bytes_sent(pack_path());
  }
  ASSERT_EQ(ranges.size(), 1u);
  ASSERT_LT(first_sent, length) << "the range was complete before the kill";
  // The new version is 3,000 bytes longer, 4,197,304 against 4,194,304, so the size tells whether
  // it has taken the old file's place.
  EXPECT_EQ(read_file(old_player_ / BIG).size(), 4u * 1024 * 1024) << "the old file was touched";

  // Back to plain range replies: the resumed run is not slowed, and ranges keeps the first run's
  // request.
  pack_reply_ = nullptr;
  const std::size_t packages_before = count_prefix(big_package_prefix());
  run_launcher(old_player_.path());
  expect_installed(old_player_.path());
  EXPECT_EQ(count_prefix(big_package_prefix()), packages_before);
  // The server's count runs across both launches, so the first run's share is taken off.
  const uint64_t second_sent = server_->body_bytes_sent(pack_path()) - first_sent;
  // Only the chunk cut off by the kill (and a piece in flight) may come twice.
  EXPECT_LT(second_sent, length - length / 4);
  // The excess allowed over one full range is 16,384 + 131,072 = 147,456 bytes.
  EXPECT_LE(first_sent + second_sent, length + 2 * PIECE + 128 * 1024);
}

}  // namespace
}  // namespace launcher::test
