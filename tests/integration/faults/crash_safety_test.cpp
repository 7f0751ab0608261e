// The launcher killed with SIGKILL at random moments: while it downloads, extracts or commits a
// full install, and while it swaps and restarts itself. After every kill the launcher must still be
// there and every game file absent or whole; a clean run afterwards must converge to the
// published tree without fetching much more than the packages once.
//
// What the server writes after a kill signal, while the killed launcher is still dying, reaches no
// launcher and is not counted against a round: the process keeps its connections open until the
// kernel has torn it down (tens of milliseconds for a sanitizer build, far longer on a loaded
// machine), and the server goes on sending at full pace meanwhile. What the next run asks for
// again is counted, so a resume that starts over still shows.
//
// LAUNCHER_CRASH_SEED picks the schedule (printed by every run, so a failure can be replayed);
// LAUNCHER_CRASH_KILLS and LAUNCHER_SELF_UPDATE_KILLS set how many kills each case makes.

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "fault_fixture.h"
#include "game_fixture.h"
#include "zip_builder.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double BYTE_BUDGET = 1.25;
constexpr auto RUN_LIMIT = 120s;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

uint64_t schedule_seed() {
  static const uint64_t seed = env_number("LAUNCHER_CRASH_SEED", std::random_device{}());
  return seed;
}

// Bytes that do not compress, so a package is about as large as its file.
std::string noise(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const uint64_t word = rng();
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return out;
}

// Every regular file below the folder, as relative path -> content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = read_file(it->path());
  }
  return out;
}

// Launchers running from the folder: the one the test started and any it restarted itself into.
std::vector<pid_t> launchers_running_in(const fs::path& dir) {
  const std::string prefix = fs::weakly_canonical(dir).string() + "/";
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && exe.string().starts_with(prefix)) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

struct Tally {
  std::map<std::string, int> kills;   // phase -> kills that landed in it
  std::map<std::string, int> missed;  // phase -> runs that ended before the moment came
  uint64_t fetched = 0;               // package bytes served over all runs of all rounds
  uint64_t sent_to_killed = 0;        // package bytes written after a kill signal, not in `fetched`
  uint64_t package_total = 0;         // the packages once
  int rounds = 0;                     // fresh folders, each ending with a clean run
  double worst_round = 0;             // the most one round fetched, in packages

  void add_round(uint64_t bytes) {
    fetched += bytes;
    if (package_total > 0)
      worst_round = std::max(worst_round, static_cast<double>(bytes) / static_cast<double>(package_total));
  }

  int total_kills() const {
    int n = 0;
    for (const auto& [phase, count] : kills) n += count;
    return n;
  }
  std::string text() const {
    std::string out = fmt::format("seed={} rounds={} kills={} (", schedule_seed(), rounds, total_kills());
    for (const auto& [phase, count] : kills) out += fmt::format(" {}={}", phase, count);
    out += " ) ended before the moment:";
    for (const auto& [phase, count] : missed) out += fmt::format(" {}={}", phase, count);
    const double once = static_cast<double>(package_total) * rounds;
    out += fmt::format(" fetched {} bytes for {} rounds of {} package bytes ({:.3f}x, worst round {:.3f}x)", fetched,
                       rounds, package_total, once == 0 ? 0.0 : static_cast<double>(fetched) / once, worst_round);
    out += fmt::format(", {} more sent to launchers already killed", sent_to_killed);
    return out;
  }
};

class CrashSafety : public FaultRun {
 protected:
  void SetUp() override {
    FaultRun::SetUp();
    if (IsSkipped()) return;
    std::cout << "crash-safety seed " << schedule_seed() << " (set LAUNCHER_CRASH_SEED to replay)\n";
    rng_.seed(schedule_seed() ^
              std::hash<std::string>{}(testing::UnitTest::GetInstance()->current_test_info()->name()));
  }

  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng_); }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  // A game folder holding only the launcher, as a first install finds it.
  void fresh_folder(const std::string& launcher) {
    fs::remove_all(game());
    fs::create_directories(game());
    write_file(game() / "client", launcher);
    fs::permissions(game() / "client", fs::perms(0755));
  }

  uint64_t package_bytes_sent() const {
    uint64_t n = 0;
    for (const PublishedFile& f : published_) n += server_->body_bytes_sent(package_path_for(f.name));
    return n;
  }
  uint64_t package_total() const {
    uint64_t n = 0;
    for (const PublishedFile& f : published_) n += package_of(f.name).size();
    return n;
  }

  // Packages served in small pieces, so that a download lasts long enough to be killed in.
  void publish_slowly() {
    publish(published_, [](const SeenRequest& r, const std::string& zip, int) -> std::optional<Reply> {
      Reply reply = range_reply(r, zip);
      reply.slow_chunk = 16 * 1024;
      reply.slow_delay = 3ms;
      return reply;
    });
  }

  // The package bytes counted since `before`, once the server has stopped writing: a write into
  // the connection of a launcher that is gone fails and is taken back from the count.
  uint64_t package_bytes_since(uint64_t before) const {
    uint64_t now = package_bytes_sent();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(20ms);
      const uint64_t later = package_bytes_sent();
      if (later == now) break;
      now = later;
    }
    return now - std::min(now, before);
  }

  // Starts the launcher and kills it, with everything it restarted itself into, once `moment`
  // says so. False when the launchers had all ended before that. The package bytes written
  // after the signal go to sent_to_killed_.
  bool kill_when(const std::function<bool(bool original_running)>& moment) {
    FakeZenity zenity({true});
    ChildProcess child(game() / "client", run_options(zenity));
    const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
    for (;;) {
      const bool original = child.running();
      if (!original && launchers_running_in(game()).empty()) return false;
      if (moment(original)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the launcher ran for two minutes";
        break;
      }
      std::this_thread::sleep_for(500us);
    }
    const uint64_t at_signal = package_bytes_sent();
    child.kill();
    for (pid_t pid : launchers_running_in(game())) ::kill(pid, SIGKILL);
    // A killed process lets go of its folder once the kernel has reaped it.
    for (int i = 0; i < 500 && !launchers_running_in(game()).empty(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(launchers_running_in(game()).empty()) << "a killed launcher is still running";
    sent_to_killed_ += package_bytes_since(at_signal);
    kill_marks_.push_back(server_->requests().size());
    return true;
  }

  // A run to its end, restarts included; its output when the game started.
  std::string run_to_end() {
    FakeZenity zenity({true});
    ChildProcess child(game() / "client", run_options(zenity));
    EXPECT_TRUE(child.wait(RUN_LIMIT)) << "the launcher ran for two minutes";
    for (int i = 0; i < 6000 && !launchers_running_in(game()).empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(launchers_running_in(game()).empty()) << "a restarted launcher did not end";
    EXPECT_EQ(child.exit_status(), 0) << child.output();
    for (const DialogCall& c : zenity.calls()) {
      if (!c.is_question()) ADD_FAILURE() << "unexpected dialog " << c.title() << ": " << c.text();
    }
    return child.output();
  }

  // After every kill: a launcher, runnable, is where the user starts it, and is one of `allowed`.
  void expect_launcher_present(const std::vector<const std::string*>& allowed) {
    const fs::path exe = game() / "client";
    ASSERT_TRUE(fs::is_regular_file(exe)) << "the launcher is missing after a kill";
    EXPECT_EQ(::access(exe.c_str(), X_OK), 0) << "the launcher is not executable after a kill";
    const auto size = fs::file_size(exe);
    bool known = false;
    for (const std::string* content : allowed) known = known || (content->size() == size && read_file(exe) == *content);
    EXPECT_TRUE(known) << "the launcher is neither the old nor the new version (" << size << " bytes)";
  }

  // The game folder holds the published tree, the launcher, its lock file and the start-up error
  // file (the window cannot open on the fake display), and nothing else.
  void expect_exact_tree(const std::string& launcher) {
    std::map<std::string, std::string> expected;
    for (const PublishedFile& f : published_) expected[f.name] = f.content;
    std::map<std::string, std::string> found = files_below(game());
    EXPECT_EQ(found["client"], launcher) << "the launcher";
    found.erase("client");
    found.erase(".client.lock");
    found.erase("error.log");
    for (const auto& [name, content] : found) {
      if (!expected.contains(name))
        ADD_FAILURE() << "left in the game folder: " << name << " (" << content.size() << " bytes)";
    }
    for (const auto& [name, content] : expected) {
      EXPECT_TRUE(found.contains(name) && found[name] == content) << name << " differs from the published file";
    }
    EXPECT_FALSE(fs::exists(game() / "_update")) << "the staging folder outlived a complete install";
  }

  // A tree big enough for both download pools and for each phase to take a while: two packages
  // over 2 MiB, two dozen small ones, in the top folder and in subfolders.
  static std::vector<PublishedFile> crash_tree() {
    std::vector<PublishedFile> files = FaultRun::published_tree();
    std::mt19937_64 rng(20240611);
    files.push_back({"art.uop", noise(rng, 2'400'000)});
    files.push_back({"Data/sound.uop", noise(rng, 2'200'000)});
    for (int i = 0; i < 24; ++i) {
      const std::string folder = i % 3 == 0 ? "" : fmt::format("Data/part{}/", i % 3);
      files.push_back({fmt::format("{}piece{:02}.bin", folder, i), noise(rng, 4'000 + rng() % 120'000)});
    }
    return files;
  }

  // The package requests from `first` on (path and range), a mark where each kill fell: what a
  // round asked for again, and from where.
  std::string package_requests_since(std::size_t first) const {
    const std::vector<SeenRequest> seen = server_->requests();
    std::string out;
    auto mark = std::lower_bound(kill_marks_.begin(), kill_marks_.end(), first);
    for (std::size_t i = first; i < seen.size(); ++i) {
      for (; mark != kill_marks_.end() && *mark <= i; ++mark) out += "  -- killed --\n";
      if (!seen[i].path.starts_with("/packages/")) continue;
      out += fmt::format("  {} {}\n", seen[i].path, seen[i].header("Range").value_or("(whole)"));
    }
    return out;
  }

  std::mt19937_64 rng_;
  uint64_t sent_to_killed_ = 0;
  std::vector<std::size_t> kill_marks_;  // the server's request count after each kill
};

std::optional<ino_t> inode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// Job folders in the staging folder's shard folders, by "{shard}/{name}", with their inode: a
// folder extracted again is new.
std::map<std::string, ino_t> job_folders(const fs::path& staging) {
  std::map<std::string, ino_t> out;
  std::error_code ec;
  for (fs::directory_iterator shard(staging, ec), end; !ec && shard != end; shard.increment(ec)) {
    const std::string shard_name = shard->path().filename().string();
    if (shard_name == "_old" || shard_name == "_self") continue;
    std::error_code inner_ec;
    for (fs::directory_iterator it(shard->path(), inner_ec); !inner_ec && it != end; it.increment(inner_ec)) {
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0) continue;
      // A one-file package is unpacked into its shard, beside its part file, until it is sealed.
      if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && it->path().filename().string().ends_with(".file"))) continue;
      out[shard_name + "/" + it->path().filename().string()] = st.st_ino;
    }
  }
  return out;
}

TEST_F(CrashSafety, KilledInstallsConvergeToThePublishedTree) {
  published_ = crash_tree();
  publish_slowly();
  const std::string launcher = read_file(E2E_CLIENT);
  const int wanted = static_cast<int>(env_number("LAUNCHER_CRASH_KILLS", 6));
  const uint64_t total = package_total();
  Tally tally;
  tally.package_total = total;
  const fs::path staging = game() / "_update";

  for (int attempts = 0; tally.total_kills() < wanted && attempts < 4 * wanted;) {
    ++tally.rounds;
    SCOPED_TRACE(fmt::format("seed {} round {}", schedule_seed(), tally.rounds));
    fresh_folder(launcher);
    const uint64_t round_start = package_bytes_sent();
    const uint64_t killed_at_start = sent_to_killed_;
    const std::size_t first_request = server_->requests().size();
    // One to three kills in a row before the clean run.
    const int in_round = std::min(pick(1, 3), wanted - tally.total_kills());
    for (int k = 0; k < in_round; ++k, ++attempts) {
      const int which = pick(0, 3);
      const std::string phase = which <= 1 ? "download" : which == 2 ? "extraction" : "commit";
      bool landed = false;
      if (phase == "download") {
        const uint64_t fetched = package_bytes_sent() - round_start;
        const uint64_t remaining = std::max<uint64_t>(total - std::min(total, fetched), total / 10);
        const uint64_t target =
            package_bytes_sent() + static_cast<uint64_t>(uniform(0.05, 0.9) * static_cast<double>(remaining));
        landed = kill_when([&](bool) { return package_bytes_sent() >= target; });
      } else if (phase == "extraction") {
        // A job folder without its marker, or an unsealed file in a shard, that this run made: a
        // package being unpacked.
        const auto before = job_folders(staging);
        landed = kill_when([&](bool) {
          for (const auto& [name, inode] : job_folders(staging)) {
            const auto was = before.find(name);
            if ((was == before.end() || was->second != inode) && !fs::exists(staging / name / ".complete")) return true;
          }
          return false;
        });
      } else {
        // The first file this run moves into the game folder.
        std::set<std::string> placed;
        const auto committed = [&](const PublishedFile& f) {
          std::error_code ec;
          return fs::file_size(game() / f.name, ec) == f.content.size() && !ec;
        };
        for (const PublishedFile& f : published_) {
          if (committed(f)) placed.insert(f.name);
        }
        landed = kill_when([&](bool) {
          for (const PublishedFile& f : published_) {
            if (!placed.contains(f.name) && committed(f)) return true;
          }
          return false;
        });
      }
      if (!landed) {
        ++tally.missed[phase];
        break;  // the install ran to its end: nothing left to kill in this round
      }
      ++tally.kills[phase];
      expect_launcher_present({&launcher});
      expect_whole();
      if (HasFailure()) break;
    }
    const std::string output = run_to_end();
    EXPECT_TRUE(test::game_started(output)) << output;
    expect_exact_tree(launcher);
    const uint64_t sent_to_killed = sent_to_killed_ - killed_at_start;
    const uint64_t fetched = package_bytes_sent() - round_start - sent_to_killed;
    tally.add_round(fetched);
    tally.sent_to_killed += sent_to_killed;
    EXPECT_LE(static_cast<double>(fetched), BYTE_BUDGET * static_cast<double>(total))
        << "round fetched " << fetched << " of " << total << " package bytes (and " << sent_to_killed
        << " more after kill signals); its package requests:\n"
        << package_requests_since(first_request);
    if (HasFailure()) break;
  }
  std::cout << "crash-safety install: " << tally.text() << "\n";
  RecordProperty("install", tally.text());
  EXPECT_GE(tally.total_kills(), wanted) << tally.text();
}

TEST_F(CrashSafety, KilledSelfUpdatesLeaveALauncherAndConverge) {
  const std::string old_launcher = read_file(E2E_CLIENT);
  // The same program with a few bytes more: another file, and it still runs.
  const std::string new_launcher = old_launcher + "\nnewer launcher build\n";
  const auto package = std::make_shared<std::string>(make_zip({{"client", new_launcher}}));
  const std::string extra =
      fmt::format("<size>{}</size><crc32>{:X}</crc32>\n", new_launcher.size(), crc32_of(new_launcher));
  publish_clean();
  // The server knows the new launcher as current: once it runs, there is nothing more to update.
  server_->serve("/api/client/v3/updater", [this, size = new_launcher.size(), extra](const SeenRequest&) {
    std::error_code ec;
    const bool updated = fs::file_size(game() / "client", ec) == size && !ec;
    Reply r = Reply::ok(updated ? announcement("3.1.4", server_->url("/launcher.zip"))
                                : announcement("3.2", server_->url("/launcher.zip"), extra));
    r.content_type = "application/xml";
    return r;
  });
  server_->serve("/launcher.zip", [package](const SeenRequest& r) {
    Reply reply = range_reply(r, *package);
    reply.slow_chunk = 256 * 1024;
    reply.slow_delay = 4ms;
    return reply;
  });

  const int wanted = static_cast<int>(env_number("LAUNCHER_SELF_UPDATE_KILLS", 2));
  Tally tally;
  tally.package_total = package->size();
  const fs::path self_dir = game() / "_update" / "_self";
  const fs::path old_dir = game() / "_update" / "_old";
  for (int attempts = 0; tally.total_kills() < wanted && attempts < 4 * wanted;) {
    ++tally.rounds;
    SCOPED_TRACE(fmt::format("seed {} round {}", schedule_seed(), tally.rounds));
    fresh_folder(old_launcher);
    const uint64_t round_start = server_->body_bytes_sent("/launcher.zip");
    const int in_round = std::min(pick(1, 2), wanted - tally.total_kills());
    for (int k = 0; k < in_round; ++k, ++attempts) {
      const int which = pick(0, 3);
      const std::string phase = std::array{"launcher download", "launcher unpack", "swap", "restarted launcher"}[which];
      bool landed = false;
      if (which == 0) {
        const uint64_t target = server_->body_bytes_sent("/launcher.zip") +
                                static_cast<uint64_t>(uniform(0.05, 0.95) * static_cast<double>(package->size()));
        landed = kill_when([&](bool) { return server_->body_bytes_sent("/launcher.zip") >= target; });
      } else if (which == 1) {
        // The new launcher being unpacked by this run (not one a killed run left behind).
        const fs::path unpacked = self_dir / "client.exe.new";
        const auto left = inode_of(unpacked);
        const auto target = static_cast<off_t>(uniform(0.0, 0.95) * static_cast<double>(new_launcher.size()));
        landed = kill_when([&](bool) {
          struct stat st {};
          return ::stat(unpacked.c_str(), &st) == 0 && (!left || st.st_ino != *left) && st.st_size >= target;
        });
      } else if (which == 2) {
        // The backup of this run's swap: the old launcher has its second name.
        const auto before = names_in(old_dir);
        landed = kill_when([&](bool) { return names_in(old_dir).size() > before.size(); });
      } else {
        landed = kill_when([&](bool original_running) { return !original_running; });
      }
      if (!landed) {
        ++tally.missed[phase];
        break;
      }
      ++tally.kills[phase];
      expect_launcher_present({&old_launcher, &new_launcher});
      expect_whole();
      if (HasFailure()) break;
    }
    const std::string output = run_to_end();
    EXPECT_TRUE(test::game_started(output)) << output;
    expect_exact_tree(new_launcher);
    tally.add_round(server_->body_bytes_sent("/launcher.zip") - round_start);
    if (HasFailure()) break;
  }
  std::cout << "crash-safety self-update: " << tally.text() << "\n";
  RecordProperty("self_update", tally.text());
  EXPECT_GE(tally.total_kills(), wanted) << tally.text();
}

}  // namespace
}  // namespace launcher::test
