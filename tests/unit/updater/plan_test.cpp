#include "updater/plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <set>

#include "platform/file_times.h"
#include "recording_reporter.h"
#include "temp_dir.h"
#include "updater/commit_record.h"
#include "updater/staging.h"

namespace launcher {
namespace {

using test::RecordingReporter;
using test::TempDir;
using test::write_file;

DownloadJob job(std::string name, int64_t size = 3, int64_t last_modified = 0, std::string version = "1") {
  DownloadJob j;
  j.name = name;
  j.key = name + "." + version;
  for (char& c : j.key)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  j.version = version;
  j.url = "http://127.0.0.1:1/" + j.key;
  j.file_size = size;
  j.last_modified = last_modified;
  return j;
}

std::vector<std::string> names(const std::vector<DownloadJob>& plan) {
  std::vector<std::string> out;
  for (const auto& j : plan) out.push_back(j.name);
  return out;
}

TEST(BuildPlan, RejectsUnsafeNamesAndKeepsTheFirstOfDuplicates) {
  TempDir game;
  RecordingReporter reporter;
  std::vector<DownloadJob> jobs = {
      job("Data/a.mul"), job("../x"),   job("data\\A.MUL"), job("a/../x"),
      job("C:/x"),       job("/etc/x"), job("_UPDATE/x"),   job("a/./b"),
      job("a//b"),       job(""),       job("Ölçü/İ.dat"),  job("\xC3\xB6l\xC3\xA7\xC3\xBC/i\xCC\x87.DAT")};
  auto plan = build_plan(jobs, game.path(), reporter, "client");

  EXPECT_EQ(names(plan), (std::vector<std::string>{"Data/a.mul", "a/./b", "Ölçü/İ.dat"}));
  using Error = std::pair<std::string, std::string>;
  EXPECT_EQ(reporter.errors(), (std::vector<Error>{{"CHECK_FAILED", "Geçersiz dosya yolu: ../x"},
                                                   {"CHECK_FAILED", "Geçersiz dosya yolu: a/../x"},
                                                   {"CHECK_FAILED", "Geçersiz dosya yolu: C:/x"},
                                                   {"CHECK_FAILED", "Geçersiz dosya yolu: /etc/x"},
                                                   {"CHECK_FAILED", "Geçersiz dosya yolu: _UPDATE/x"},
                                                   {"CHECK_FAILED", "Geçersiz dosya yolu: "}}));
  EXPECT_TRUE(reporter.statuses().empty());

  const auto& first = plan[1];
  EXPECT_EQ(first.relative_path, "a/b");
  EXPECT_EQ(first.target_path, game / "a/b");
  EXPECT_EQ(first.key, "a_._b.1");  // the key names the job in texts; the digest names it on disk
  EXPECT_EQ(first.staging_name, staging_name_of("a/b", "1"));
  const std::filesystem::path shard = game / "_update" / first.staging_name.substr(0, 1);  // its first hex digit
  EXPECT_EQ(first.job_dir, shard / first.staging_name);
  EXPECT_EQ(first.part_path, shard / (first.staging_name + ".zip.part"));
}

TEST(BuildPlan, RefusesTheLaunchersOwnFilesInAnyLetterCase) {
  TempDir game;
  RecordingReporter reporter;
  const std::vector<std::string> own = {"client",
                                        "./CLIENT",
                                        ".client.lock",
                                        "Error.Log",
                                        "_update",
                                        ".complete",
                                        ".complete.tmp",
                                        "Data/Launcher",
                                        "data/launcher/logo.png",
                                        "DATA\\LAUNCHER\\colors.json"};
  std::vector<DownloadJob> jobs;
  for (const auto& name : own) jobs.push_back(job(name));
  // Near misses stay: a file named like the launcher below a folder, or beside the branding cache.
  for (const char* name : {"bin/client", "Data/Launcher2/x", "Data/error.log", "client.exe"}) jobs.push_back(job(name));
  auto plan = build_plan(jobs, game.path(), reporter, "client");
  EXPECT_EQ(names(plan), (std::vector<std::string>{"bin/client", "Data/Launcher2/x", "Data/error.log", "client.exe"}));
  ASSERT_EQ(reporter.errors().size(), own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(reporter.errors()[i], std::make_pair(std::string("CHECK_FAILED"), "Geçersiz dosya yolu: " + own[i]));
  }
}

TEST(BuildPlan, NamesThatSanitiseAlikeGetTheirOwnStagingNames) {
  TempDir game;
  RecordingReporter reporter;
  const std::string long_name = std::string(120, 'd') + "/" + std::string(129, 'f');  // a legal 250-byte path
  auto plan = build_plan({job("maps/a.dat"), job("maps_a.dat"), job("a*b"), job("a?b"), job(long_name)}, game.path(),
                         reporter, "client");
  ASSERT_EQ(plan.size(), 5u);
  std::set<std::string> staging;
  for (const auto& j : plan) {
    staging.insert(j.staging_name);
    EXPECT_EQ(j.staging_name.size(), 16u) << j.name;
  }
  EXPECT_EQ(staging.size(), 5u);
  EXPECT_EQ(plan[0].key, plan[1].key) << "the keys collide, the staging names must not";
  // Letter case of the path does not change the name; the version does.
  EXPECT_EQ(staging_name_of("Maps/A.dat", "1"), staging_name_of("maps/a.dat", "1"));
  EXPECT_NE(staging_name_of("maps/a.dat", "1"), staging_name_of("maps/a.dat", "2"));
  EXPECT_NE(staging_name_of("a", "b.c"), staging_name_of("a.b", "c"));
}

TEST(BuildPlan, ComparesModificationTimeWithinOneSecondThenLength) {
  TempDir game;
  const int64_t stamp = 1'700'000'000;
  struct Case {
    const char* what;
    int64_t listed_size;
    int64_t listed_time;
    double file_time;  // fraction allowed
    bool needed;
  };
  const std::vector<Case> cases = {
      {"same length, 2 s off", 3, stamp, stamp + 2.0, true},
      {"same length, 0.5 s off", 3, stamp, stamp - 0.5, false},
      {"same length, exactly 1 s off", 3, stamp, stamp + 1.0, false},
      {"same length, 1.25 s off", 3, stamp, stamp - 1.25, true},
      {"time matches, length differs", 4, stamp, stamp + 0.0, true},
      {"no listed time, length matches", 3, 0, stamp + 500.0, false},
      {"no listed time, length differs", 5, 0, stamp + 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(game / "f.bin", "abc");
    const auto whole = static_cast<time_t>(std::floor(c.file_time));
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {whole, static_cast<long>((c.file_time - static_cast<double>(whole)) * 1e9)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (game / "f.bin").c_str(), times, 0), 0);
    RecordingReporter reporter;
    auto plan = build_plan({job("f.bin", c.listed_size, c.listed_time)}, game.path(), reporter, "client");
    EXPECT_EQ(plan.size(), c.needed ? 1u : 0u);
  }
}

TEST(BuildPlan, PlansMissingFilesAndFoldersStandingWhereAFileBelongs) {
  TempDir game;
  std::filesystem::create_directories(game / "looks_like_file.dat");
  write_file(game / "blocker", "x");
  RecordingReporter reporter;
  auto plan = build_plan({job("missing.dat"), job("looks_like_file.dat"), job("blocker/below.dat")}, game.path(),
                         reporter, "client");
  EXPECT_EQ(names(plan), (std::vector<std::string>{"missing.dat", "looks_like_file.dat", "blocker/below.dat"}));
}

// A long list is scanned on several threads; what it plans, and what it reports, must still come
// out as a single pass in list order would have it.
TEST(BuildPlan, ALongListIsPlannedAndReportedInListOrder) {
  TempDir game;
  std::vector<DownloadJob> jobs;
  std::vector<std::string> expected_plan;
  std::vector<std::pair<std::string, std::string>> expected_errors;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = fmt::format("d{}/f{}.dat", i % 7, i);
    if (i % 3 == 0) write_file(game / name, "abc");  // up to date (the listed length, no listed time)
    jobs.push_back(job(name));
    if (i % 3 != 0) expected_plan.push_back(name);
    if (i % 100 == 50) {
      jobs.push_back(job(fmt::format("../escape{}", i)));
      expected_errors.emplace_back("CHECK_FAILED", fmt::format("Geçersiz dosya yolu: ../escape{}", i));
      jobs.push_back(job(fmt::format("D{}\\F{}.DAT", i % 7, i)));  // the same file again: dropped silently
    }
  }
  RecordingReporter reporter;
  auto plan = build_plan(jobs, game.path(), reporter, "client");
  EXPECT_EQ(names(plan), expected_plan);
  EXPECT_EQ(reporter.errors(), expected_errors);
  for (const auto& j : plan) {
    EXPECT_EQ(j.target_path, game / j.relative_path);
    EXPECT_EQ(j.job_dir, staging_dir_of(game.path()) / j.staging_name.substr(0, 1) / j.staging_name);
    EXPECT_EQ(j.staging_name, staging_name_of(j.relative_path, j.version));
  }
}

// An unclean end of a commit can leave a listed file with its size and time but not its data: each
// file the record names is checked by its CRC-32 on the scan's threads, the rest by size and time.
TEST(BuildPlan, AFileAnUnfinishedCommitNamedIsPlannedWhenItsCrcDiffers) {
  constexpr uint32_t ABC_CRC = 0x352441C2u;  // CRC-32 of "abc"
  TempDir game;
  std::vector<DownloadJob> jobs;
  UnfinishedCommit unfinished;
  unfinished.found = true;
  std::vector<std::string> expected_plan;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = fmt::format("D{}/F{}.dat", i % 7, i);
    write_file(game / name, "abc");  // the listed length, no listed time: up to date by size and time
    DownloadJob j = job(name);
    const int k = i / 10;  // the listed and the recorded CRC-32 vary apart from which files are named
    if (k % 3 != 2) j.crc32 = k % 3 == 1 ? ABC_CRC + 1 : ABC_CRC;
    if (i % 10 == 0) {
      // Named by the record: the list's CRC-32 decides, else the record's.
      const uint32_t recorded = k % 2 == 0 ? ABC_CRC : ABC_CRC ^ 0xFFu;
      unfinished.files[fmt::format("d{}/f{}.dat", i % 7, i)] = {name, recorded, 3};
      const uint32_t wanted = j.crc32.value_or(recorded);
      if (wanted != ABC_CRC) expected_plan.push_back(name);
    }
    jobs.push_back(std::move(j));
  }
  ASSERT_FALSE(expected_plan.empty());
  RecordingReporter reporter;
  EXPECT_TRUE(build_plan(jobs, game.path(), reporter, "client").empty());
  EXPECT_EQ(names(build_plan(jobs, game.path(), reporter, "client", &unfinished)), expected_plan);
  EXPECT_TRUE(reporter.errors().empty());
}

}  // namespace
}  // namespace launcher
