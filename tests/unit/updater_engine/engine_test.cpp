/*
 * Runs the update engine against a local package server and a temporary game folder, then checks
 * what reached the disk, what was requested and what was reported. Most tests add packages,
 * perhaps seed the staging folder or swap in a failing handler, run the engine, and read the
 * recorder, counters and files. A further run in the same harness follows a next_run call, which
 * renews the recorder, counters and stop source but keeps the folder, the servers and the job
 * list. The DownloadPools tests call the planning helpers directly, without a server.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/size_format.h"
#include "engine_harness.h"
#include "platform/file_times.h"
#include "platform/local_time.h"
#include "updater/folder_sweep.h"
#include "updater/pools.h"
#include "updater/progress.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::EngineHarness;
using test::noise;
using test::PackageSpec;
using test::read_file;
using test::Reply;
using test::SeenRequest;
using test::write_file;
using test::ZipEntry;
using Error = std::pair<std::string, std::string>;
using Kind = EngineOutcome::Kind;

// Looks for an exact code and message pair anywhere in the list, for runs where several downloads
// fail at once and their order is not fixed.
bool has_error(const std::vector<Error>& errors, const Error& wanted) {
  return std::find(errors.begin(), errors.end(), wanted) != errors.end();
}

// Waits for a state the engine's threads bring about; false when it has not come within 10 s.
template <class Condition>
bool wait_until(Condition condition) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    // The condition is tested before the deadline, so a state that already holds returns true
    // without a sleep, however late it is.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> staging_entries(const fs::path& game) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, an absent _update folder gives an empty list instead of an exception.
  // Directory order is unspecified, hence the sort below.
  for (const auto& e : fs::directory_iterator(game / "_update", ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdateEngine, FreshInstallPlacesEveryFileAndReportsInOrder) {
  EngineHarness h;
  const PackageSpec client{"client.exe", noise(1000, 1)};
  // The first companion carries its own zip time and the second a backslash path, which must still
  // end up as a file inside docs.
  const PackageSpec maps{"data/maps.mul",
                         noise(50'000, 2),
                         {ZipEntry{"data/maps.idx", "index", ZipEntry::Dos{2022, 3, 4, 5, 6, 8}},
                          ZipEntry{"docs\\readme.txt", "read me"}}};
  // The last argument leaves the package size out of the list, so this job is planned with its
  // file size of 2,200,000.
  const PackageSpec big{"big.pak", noise(2'200'000, 3), {}, 1'660'000'000, "7", false};
  h.add_package(client);
  h.add_package(maps);
  h.add_package(big);
  // An installed read-only client is made writable and replaced.
  write_file(h.game / "client.exe", "old");
  // Set after the write, which needs the permission this takes away.
  fs::permissions(h.game / "client.exe", fs::perms::owner_read);

  const EngineOutcome outcome = h.run(h.jobs);
  ASSERT_EQ(outcome, EngineOutcome::completed());

  EXPECT_EQ(read_file(h.game / "client.exe"), client.main_data);
  EXPECT_EQ(read_file(h.game / "data/maps.mul"), maps.main_data);
  EXPECT_EQ(read_file(h.game / "data/maps.idx"), "index");
  EXPECT_EQ(read_file(h.game / "docs/readme.txt"), "read me");
  EXPECT_EQ(read_file(h.game / "big.pak"), big.main_data);
  EXPECT_EQ(platform::modification_time(h.game / "client.exe"), 1'650'000'000.0);
  EXPECT_EQ(platform::modification_time(h.game / "big.pak"), 1'660'000'000.0);
  // A main file gets the time from the list, a companion the one from its zip entry, read as local
  // time. Zip times count in steps of two seconds, so the even second 8 survives exactly.
  EXPECT_EQ(platform::modification_time(h.game / "data/maps.idx"),
            static_cast<double>(*platform::local_to_unix_seconds(2022, 3, 4, 5, 6, 8)));
  EXPECT_FALSE(fs::exists(h.game / "_update"));

  // One request per package shows that nothing was retried or fetched in pieces.
  for (const auto& spec : {client, maps, big}) EXPECT_EQ(h.server.count(EngineHarness::package_path(spec)), 1u);

  // Without a listed package size the big job's share is its file size until the server tells.
  const uint64_t total = h.counters.total_download_bytes.load();
  // The total is read after the run because the server's answer can correct the share of a job
  // listed without a package size.
  EXPECT_EQ(h.counters.downloaded_bytes.load(), total);
  // Extraction progress counts the listed main files only: the bytes of maps.idx and readme.txt
  // are not in this sum of 2,251,000.
  EXPECT_EQ(h.counters.extracted_bytes.load(), 1000u + 50'000u + 2'200'000u);
  EXPECT_EQ(h.counters.files_done.load(), 3u);

  const auto statuses = h.reporter->statuses();
  ASSERT_EQ(statuses.size(), 8u);
  EXPECT_EQ(statuses[0], "Dosya listesi alınıyor...");
  EXPECT_EQ(statuses[1], "3 dosya kontrol ediliyor...");
  const int64_t planned_total = h.jobs[0].package_size + h.jobs[1].package_size + 2'200'000;
  EXPECT_EQ(statuses[2], "3 dosya indiriliyor... (" + format_size(planned_total, ",") + ")");
  // Noise does not shrink in a zip, so the planned total is a little over 2,251,000 bytes. Divided
  // by 1,048,576 that is about 2.15, shown with one decimal and the comma the harness passes in.
  EXPECT_NE(statuses[2].find("2,1 MB"), std::string::npos);
  // The three download lines come from parallel workers in no fixed order, so they are sorted
  // before the comparison. The lines around them belong to steps that follow one another and are
  // checked by position.
  std::vector<std::string> downloads(statuses.begin() + 3, statuses.begin() + 6);
  std::sort(downloads.begin(), downloads.end());
  EXPECT_EQ(downloads, (std::vector<std::string>{"İndiriliyor: big.pak", "İndiriliyor: client.exe",
                                                 "İndiriliyor: data/maps.mul"}));
  EXPECT_EQ(statuses[6], "Dosyalar yerleştiriliyor...");
  EXPECT_EQ(statuses[7], "Güncelleme başarıyla tamamlandı! (3 dosya)");

  auto counts = h.reporter->counts();
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_EQ(counts[0], std::make_pair(uint64_t{0}, uint64_t{3}));
  // The opening 0 of 3 has a fixed place. The later counts come from different workers and may be
  // recorded out of order, so only that part is sorted.
  std::sort(counts.begin() + 1, counts.end());
  EXPECT_EQ(counts[1], std::make_pair(uint64_t{1}, uint64_t{3}));
  EXPECT_EQ(counts[3], std::make_pair(uint64_t{3}, uint64_t{3}));
  EXPECT_TRUE(h.reporter->errors().empty());
}

TEST(UpdateEngine, ManyJobsAreCommittedWithTheirFoldersSweptAndFailedOnesStayStaged) {
  // Enough finished jobs for the emptied job folders to go on the sweep's own threads, and enough
  // destination folders for the renames to go on several threads: every odd package has a
  // companion and a job folder, every even one is staged in its shard.
  EngineHarness h;
  // Half of the jobs have a companion and so a job folder: SWEEP_LEAST_JOBS + 8 of them. Even
  // without the blocked job 7, the emptied folders alone are above the sweep's threshold.
  const int count = static_cast<int>(SWEEP_LEAST_JOBS) * 2 + 16;
  // Twelve folders share the files by remainder: job 7 goes to many/d7/f007.dat and job 20 to
  // many/d8/f020.dat.
  const auto listed = [](int i) { return fmt::format("many/d{}/f{:03}.dat", i % 12, i); };
  const auto companion = [](int i) { return fmt::format("many/d{}/f{:03}.idx", i % 12, i); };
  for (int i = 0; i < count; ++i) {
    std::vector<ZipEntry> extra;
    if (i % 2 == 1) extra.push_back(ZipEntry{companion(i), fmt::format("index {}", i)});
    h.add_package(PackageSpec{listed(i), noise(100, static_cast<uint32_t>(i)), extra});
  }
  // Two blocked files in two folders, so on two renaming threads.
  for (const int blocked : {7, 8})
    write_file(h.game / listed(blocked) / "inner", "a folder stands where the file belongs");

  // Every download succeeds here, so the partial failure comes from the commit alone. The loop
  // below shows that two blocked targets do not hold back the other jobs.
  EXPECT_EQ(h.run(h.jobs), EngineOutcome::partial_failure());
  for (int i = 0; i < count; ++i) {
    if (i == 7 || i == 8) continue;
    EXPECT_EQ(read_file(h.game / listed(i)), noise(100, static_cast<uint32_t>(i))) << i;
    if (i % 2 == 1) {
      EXPECT_EQ(read_file(h.game / companion(i)), fmt::format("index {}", i)) << i;
    }
  }
  // Each failure is reported once, under its file's name.
  std::vector<std::string> failed;
  for (const auto& error : h.reporter->errors()) {
    // The message starts with the file name, and the listed names hold no colon, so cutting at the
    // first one leaves just the name. Sorting follows because the two failures come from different
    // threads.
    if (error.first == "COMMIT_FAILED") failed.push_back(error.second.substr(0, error.second.find(':')));
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{listed(7), listed(8)}));
  // Only the jobs that could not be placed are left staged: a job folder, a sealed file, the record.
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(h.game / "_update")) {
    if (e.is_regular_file()) left.push_back(fs::relative(e.path(), h.game / "_update"));
  }
  std::sort(left.begin(), left.end());
  const fs::path job = fs::relative(h.staged(listed(7), "1"), h.game / "_update");
  const fs::path sealed = fs::relative(h.staged(listed(8), "1", ".sealed"), h.game / "_update");
  // Job 7 is odd and keeps a folder with its marker; job 8 is even and is one sealed file. The
  // companion of job 7 is still staged as well, because its commit stopped at the blocked main
  // file. Names inside a job folder are written with backslashes.
  std::vector<fs::path> expected{job / ".complete", job / "many\\d7\\f007.dat", job / "many\\d7\\f007.idx", sealed,
                                 "commit-in-progress"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  // With the blocking folders gone, the same job list can be placed. The next run then has nothing
  // left to keep in _update and removes it.
  fs::remove_all(h.game / listed(7));
  fs::remove_all(h.game / listed(8));
  h.next_run();
  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(read_file(h.game / listed(7)), noise(100, 7));
  EXPECT_EQ(read_file(h.game / listed(8)), noise(100, 8));
  EXPECT_FALSE(fs::exists(h.game / "_update"));
}

TEST(UpdateEngine, UpToDateListCleansStagingAndKeepsOldFolder) {
  EngineHarness h;
  const PackageSpec a{"a.dat", "aaa"};
  const PackageSpec b{"sub/b.dat", "bbbb", {}, 0};
  h.add_package(a);
  h.add_package(b);
  // Same length and, after the next line, same time as listed, but other bytes. The file still
  // counts as current, so the check goes by size and time and does not read the contents.
  write_file(h.game / "a.dat", "xyz");
  ASSERT_TRUE(platform::set_modification_time(h.game / "a.dat", a.last_modified).has_value());
  // This job is listed with time 0, and the file keeps the time of its writing. The matching
  // length of four bytes is enough for it to count as current.
  write_file(h.game / "sub/b.dat", "wxyz");
  write_file(h.staged("a.dat", "0", ".zip.part"), "stale version");
  write_file(h.staged("a.dat", "1", ".zip.part"), "x");  // would be resumed, but nothing is needed
  // A marker without the file it names. Like the part files above, it has no further use once the
  // installed files are current, and the run clears it.
  write_file((h.staged("a.dat", "1") / ".complete"), "a.dat\r\n");
  write_file(h.game / "_update/_old/client.old", "self-update leftover");
  write_file(h.game / "_update/_old/kept/x", "folders stay");

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(h.reporter->statuses(), (std::vector<std::string>{"Dosya listesi alınıyor...",
                                                              "2 dosya kontrol ediliyor...", "Tüm dosyalar güncel!"}));
  // One report, already at 2 of 2: files that need no work count as done at once.
  EXPECT_EQ(h.reporter->counts(), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 2}}));
  // Everything in staging is swept except _old, which stays here because it still holds a folder.
  // Its loose files go, its subfolders do not.
  EXPECT_EQ(staging_entries(h.game.path()), (std::vector<std::string>{"_old"}));
  EXPECT_FALSE(fs::exists(h.game / "_update/_old/client.old"));
  EXPECT_TRUE(fs::exists(h.game / "_update/_old/kept/x"));
  EXPECT_TRUE(h.server.requests().empty());
}

TEST(UpdateEngine, FileListFailuresEndTheRunBeforeAnyWork) {
  struct Case {
    Result<std::vector<DownloadJob>, JobError> list;
    std::string message;
  };
  std::vector<Case> cases;
  // The first text of the connection error is what appears in brackets in the outcome; the
  // exception name is not shown.
  cases.push_back({unexpected(JobError(ConnectionError{"zaman aşımı", "TimeoutException", true})),
                   "Güncelleme sunucusuna ulaşılamadı (zaman aşımı)"});
  cases.push_back({unexpected(JobError(FileError{"HTTP 404"})), "Sunucudan dosya listesi alınamadı (HTTP 404)"});
  // An empty list is a valid result for the fetch but ends the run as failed, not as a list with
  // nothing to update.
  cases.push_back({std::vector<DownloadJob>{}, "Sunucudan boş dosya listesi geldi"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    EngineHarness h;
    write_file(h.game / "_update/_old/leftover", "x");
    // A leftover count from before the run, so that the zero checked below proves the engine
    // resets the counters even when the list fails.
    h.counters.files_done = 5;
    EXPECT_EQ(h.run_result(std::move(c.list)), EngineOutcome::failed(c.message));
    EXPECT_EQ(h.reporter->statuses(), (std::vector<std::string>{"Dosya listesi alınıyor..."}));
    EXPECT_FALSE(fs::exists(h.game / "_update/_old"));  // cleared first, whatever follows
    EXPECT_EQ(h.counters.files_done.load(), 0u);
  }
}

TEST(UpdateEngine, MissingPackageFailsAloneAndTheNextRunCommitsWithoutDownloadingAgain) {
  EngineHarness h;
  const PackageSpec a{"a.dat", noise(3000, 4)};
  const PackageSpec b{"b.dat", noise(4000, 5)};
  const PackageSpec c{"c.dat", noise(5000, 6), {ZipEntry{"c.idx", "c index"}}};
  h.add_package(a);
  const std::string b_package = h.add_package(b);
  h.add_package(c);
  // Comes after add_package, which serves the good archive at this same path; the other way round,
  // the 404 would be replaced.
  h.server.serve(EngineHarness::package_path(b), [](const SeenRequest&) { return Reply::status_only(404); });

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::partial_failure());
  const auto errors = h.reporter->errors();
  // A failed file is reported twice: at once under a code with its own name, and again in the
  // closing summary of all failed files.
  EXPECT_EQ(errors, (std::vector<Error>{{"DOWNLOAD_FAILED_b.dat", "HTTP 404"},
                                        {"DOWNLOAD_PARTIAL_FAIL", "Failed files:\nb.dat: HTTP 404"}}));
  EXPECT_EQ(h.reporter->statuses().back(), "Güncelleme tamamlandı! Başarılı: 2, Başarısız: 1");
  // One failed download holds back the whole commit, so the game folder never gets a mix of new
  // and old files. The finished packages wait in staging for the next run.
  for (const char* f : {"a.dat", "b.dat", "c.dat", "c.idx"}) EXPECT_FALSE(fs::exists(h.game / f)) << f;
  // A package of one file is sealed in its shard, without a job folder; one with a companion keeps one.
  EXPECT_EQ(read_file(h.staged("a.dat", "1", ".sealed")), a.main_data);
  EXPECT_FALSE(fs::exists(h.staged("a.dat", "1")));
  // The marker lists the files of the package, one per line with CRLF endings and the main file
  // first. A later run uses it to tell whether the folder is whole.
  EXPECT_EQ(read_file((h.staged("c.dat", "1") / ".complete")), "c.dat\r\nc.idx\r\n");
  EXPECT_FALSE(fs::exists(h.staged("a.dat", "1", ".zip.part")));

  h.next_run();
  h.server.serve_body(EngineHarness::package_path(b), b_package);
  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(h.server.count(EngineHarness::package_path(a)), 1u);
  EXPECT_EQ(h.server.count(EngineHarness::package_path(c)), 1u);
  // One 404 in the first run and one good download in the second: a 404 is not retried within a
  // run. The other two stay at one request because their staged files were reused.
  EXPECT_EQ(h.server.count(EngineHarness::package_path(b)), 2u);
  EXPECT_EQ(read_file(h.game / "a.dat"), a.main_data);
  EXPECT_EQ(read_file(h.game / "b.dat"), b.main_data);
  EXPECT_EQ(read_file(h.game / "c.idx"), "c index");
  EXPECT_FALSE(fs::exists(h.game / "_update"));
  // Only the one new download was announced; reused jobs counted as done from the start.
  const auto statuses = h.reporter->statuses();
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                          [](const std::string& s) { return s.starts_with("İndiriliyor: "); }),
            1);
}

TEST(UpdateEngine, LostConnectionStopsEverythingAndTheNextRunResumes) {
  EngineHarness h;
  const PackageSpec a{"a.dat", noise(2000, 7)};
  const PackageSpec b{"b.dat", noise(3000, 8)};
  const PackageSpec big{"big.pak", noise(2'300'000, 9), {}, 1'650'000'000, "2"};
  h.add_package(a);
  h.add_package(b);
  const std::string big_package = h.add_package(big);
  // The big package comes from a host of its own that breaks off mid-body and then goes away.
  auto big_host = std::make_unique<test::TestServer>();
  // Kept in the test because the second run serves the same archive from another host. Each reply
  // from this one breaks off after 1,000,000 body bytes, less than half of the package.
  big_host->serve(EngineHarness::package_path(big), [big_package](const SeenRequest& request) {
    Reply r = test::range_reply(request, big_package);
    r.drop_after = 1'000'000;
    return r;
  });
  // Index 2 is the third package added. Its query has to be written again because the whole
  // address is replaced.
  h.jobs[2].url = big_host->url(EngineHarness::package_path(big)) + "?v=2";

  EngineOutcome outcome;
  // The run needs a thread of its own, since the host must go away while the engine is still
  // downloading. The outcome is read after the join, when the engine no longer writes to it.
  std::thread engine([&] { outcome = h.run(h.jobs); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (big_host->body_bytes_sent() < 1'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(big_host->count(EngineHarness::package_path(big)), 1u);
  big_host.reset();  // retries now find nobody listening
  engine.join();

  // A lost connection ends as failed, not as a partial failure, because the remaining work is put
  // off to the next start.
  ASSERT_EQ(outcome.kind, Kind::Failed);
  EXPECT_TRUE(outcome.message.starts_with("Güncelleme sırasında sunucu bağlantısı koptu (")) << outcome.message;
  EXPECT_TRUE(outcome.message.ends_with("), güncelleme bir sonraki açılışta kaldığı yerden devam edecek"));
  const auto warnings = h.reporter->warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[UPDATE_SKIPPED] dosya: big.pak, host: 127.0.0.1, hata: ")) << warnings[0];
  // The two small packages were finished before the connection was given up, so progress is 2 of
  // 3. None of them is installed, as files are placed together at the end.
  EXPECT_TRUE(warnings[0].ends_with(", ilerleme: 2/3, toplu yerleştirme")) << warnings[0];
  EXPECT_TRUE(h.reporter->errors().empty());
  for (const char* f : {"a.dat", "b.dat", "big.pak"}) EXPECT_FALSE(fs::exists(h.game / f)) << f;
  // How much reached the disk depends on timing, so only a nonzero size can be required here. The
  // exact size is kept for the Range check below.
  const auto kept = fs::file_size(h.staged("big.pak", "2", ".zip.part"));
  EXPECT_GT(kept, 0u);

  h.next_run();
  test::TestServer& big_again = h.second_server;
  big_again.serve_body(EngineHarness::package_path(big), big_package);
  // The host changes but name and version do not. The part file is found by those two, so the
  // download resumes although the address is different.
  h.jobs[2].url = big_again.url(EngineHarness::package_path(big)) + "?v=2";
  const std::size_t seen_before = h.server.requests().size();
  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(h.server.requests().size(), seen_before);  // a and b were extracted already
  const auto requests = big_again.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request starts at the first missing byte: with 900,000 bytes kept, it would be
  // "bytes=900000-". A request without this header would mean the part file was thrown away.
  EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(h.game / "big.pak"), big.main_data);
  EXPECT_EQ(read_file(h.game / "a.dat"), a.main_data);
}

TEST(UpdateEngine, CancellingDuringDownloadsEndsCancelledEvenAfterFailures) {
  EngineHarness h;
  const PackageSpec slow{"slow.dat", noise(400'000, 10)};
  const PackageSpec missing{"missing.dat", "m"};
  const std::string slow_package = h.add_package(slow);
  h.add_package(missing);
  h.server.serve(EngineHarness::package_path(missing), [](const SeenRequest&) { return Reply::status_only(404); });
  h.server.serve(EngineHarness::package_path(slow), [slow_package](const SeenRequest& request) {
    Reply r = test::range_reply(request, slow_package);
    // About 98 chunks of 4096 bytes with 20 ms for each make the body last around two seconds,
    // long enough for the stop to arrive in the middle of it.
    r.slow_chunk = 4096;
    r.slow_delay = std::chrono::milliseconds(20);
    return r;
  });

  EngineOutcome outcome;
  std::thread engine([&] { outcome = h.run(h.jobs); });
  // Stopped once the failure is in and the slow package has reached its part file, which is
  // what this checks afterwards; only the slow job receives a body.
  const bool both_seen = wait_until([&] { return !h.reporter->errors().empty() && h.counters.session_bytes > 0; });
  // The stop is requested even when the wait ran out, or the join could take as long as the slow
  // download.
  h.stop.request_stop();
  engine.join();
  // Asserted after the join because a failed ASSERT leaves the test at once, and destroying a
  // thread that is still joinable ends the process.
  ASSERT_TRUE(both_seen);

  EXPECT_EQ(outcome, EngineOutcome::cancelled());
  // The failure seen before the stop stays reported, but a cancelled run adds no summary of failed
  // files, and its outcome is cancelled rather than partial failure.
  EXPECT_EQ(h.reporter->errors(), (std::vector<Error>{{"DOWNLOAD_FAILED_missing.dat", "HTTP 404"}}));
  EXPECT_EQ(h.reporter->statuses().back(), "İşlem iptal edildi.");
  EXPECT_FALSE(fs::exists(h.game / "slow.dat"));
  std::error_code ec;
  const auto kept = fs::file_size(h.staged("slow.dat", "1", ".zip.part"), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GT(kept, 0u);
  // Smaller than the package, so the stop cut the body short, and the bytes already received are
  // kept for resuming.
  EXPECT_LT(kept, slow_package.size());
}

// A reporter whose status call for the named jobs throws: the worker on such a job dies mid-job,
// leaving it neither finished nor failed.
class WorkerKillingReporter : public test::RecordingReporter {
 public:
  explicit WorkerKillingReporter(std::string doomed_prefix) : doomed_("İndiriliyor: " + std::move(doomed_prefix)) {}
  void report_status(std::string_view text) override {
    // Throws before recording, so a doomed job leaves no status line behind. The prefix is
    // compared after the fixed download text, so "d" matches each job whose name starts with d,
    // and other statuses pass through.
    if (text.starts_with(doomed_)) throw std::runtime_error("worker died");
    RecordingReporter::report_status(text);
  }

 private:
  std::string doomed_;
};

TEST(UpdateEngine, JobsLeftUnfinishedByDeadWorkersAreNamedAndNothingIsInstalled) {
  EngineHarness h;
  h.add_package(PackageSpec{"a.dat", "a"});  // the smallest package, so a living worker takes it first
  for (int i = 0; i < 11; ++i) h.add_package(PackageSpec{fmt::format("d{:02}.dat", i), "dd"});
  // Must be swapped before the run, which hands the engine a reference to the reporter held at
  // that moment.
  h.reporter = std::make_unique<WorkerKillingReporter>("d");

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::partial_failure());
  // Eleven unfinished jobs (the six small workers die on the first six, the rest never start),
  // listed in plan order and cut at ten like failed files.
  std::string listed = "Failed files:";
  // The list ends at d09.dat; d10.dat is left out of the text but still counted in the closing
  // status, which says 11.
  for (int i = 0; i < 10; ++i) listed += fmt::format("\nd{:02}.dat: işlem yarıda kaldı", i);
  // There is no single error for each of these jobs: none of them failed in the usual way, so the
  // summary is the one place where they are named.
  EXPECT_EQ(h.reporter->errors(), (std::vector<Error>{{"DOWNLOAD_PARTIAL_FAIL", listed}}));
  EXPECT_EQ(h.reporter->statuses().back(), "Güncelleme tamamlandı! Başarılı: 1, Başarısız: 11");
  EXPECT_FALSE(fs::exists(h.game / "a.dat"));
  // The finished job is held back like after an ordinary failed download: staged and sealed, ready
  // for the next run.
  EXPECT_EQ(read_file(h.staged("a.dat", "1", ".sealed")), "a");
}

TEST(UpdateEngine, UnsafeOrMismatchedPackagesFailWithoutWritingOutsideTheirFolder) {
  EngineHarness h;
  const PackageSpec good{"good.dat", "good"};
  // The main file is fine by itself. One companion path that leaves the folder is enough to fail
  // the whole package.
  const PackageSpec evil{"evil.dat", "evil main", {ZipEntry{"../evil.txt", "escaped"}}};
  const PackageSpec crc{"crc.dat", "differs!"};
  const PackageSpec junk{"junk.dat", "junk"};
  h.add_package(good);
  h.add_package(evil);
  h.add_package(crc);
  // Must directly follow the add_package call for crc, while its job is still the last one. Both
  // texts are eight bytes long, so the checksum is what differs from the list, not the size.
  h.jobs.back().crc32 = test::crc32_of("expected");
  h.add_package(junk);
  h.server.serve_body(EngineHarness::package_path(junk), "this is not a zip archive at all");

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::partial_failure());
  const auto errors = h.reporter->errors();
  EXPECT_TRUE(has_error(errors, {"DOWNLOAD_FAILED_evil.dat", "Zip içinde geçersiz dosya yolu: ../evil.txt"}));
  EXPECT_TRUE(has_error(errors, {"DOWNLOAD_FAILED_crc.dat", "crc.dat: indirilen dosya listedeki sürümle uyuşmuyor"}));
  // Matched by code alone, so the wording of the zip error can change without breaking this test.
  EXPECT_TRUE(
      std::any_of(errors.begin(), errors.end(), [](const Error& e) { return e.first == "DOWNLOAD_FAILED_junk.dat"; }));
  // An unreadable archive could be a damaged download, so it is fetched once more in full. The
  // second copy is just as bad, and the job fails.
  EXPECT_EQ(h.server.count(EngineHarness::package_path(junk)), 2u);  // one fresh download, then it fails
  EXPECT_EQ(h.reporter->statuses().back(), "Güncelleme tamamlandı! Başarılı: 1, Başarısız: 3");
  EXPECT_FALSE(fs::exists(h.game / "evil.txt"));
  EXPECT_FALSE(fs::exists(h.game / "_update/evil.txt"));
  // Content that does not match the list must not stay in staging under its final name, where a
  // later run might take it for finished work.
  EXPECT_FALSE(fs::exists((h.staged("crc.dat", "1") / "crc.dat")));
  EXPECT_FALSE(fs::exists(h.game / "good.dat"));
}

TEST(UpdateEngine, InvalidAndDuplicateNamesAreDroppedBeforeAnyDownload) {
  EngineHarness h;
  const PackageSpec first{"Data/a.mul", "first"};
  h.add_package(first);
  // The second name equals Data/a.mul once slashes and letter case are evened out. _Update/y would
  // land in the staging folder, again whatever its case, and a/../x is refused although it would
  // resolve inside the game folder.
  for (const char* name : {"../x", "data\\A.MUL", "_Update/y", "a/../x"}) h.add_package(PackageSpec{name, "n"});

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  // The duplicate is dropped without an error and the first entry wins. Bad names are reported in
  // list order, and they do not keep the run from completing with what remains.
  EXPECT_EQ(h.reporter->errors(), (std::vector<Error>{{"CHECK_FAILED", "Geçersiz dosya yolu: ../x"},
                                                      {"CHECK_FAILED", "Geçersiz dosya yolu: _Update/y"},
                                                      {"CHECK_FAILED", "Geçersiz dosya yolu: a/../x"}}));
  // The check announces all five listed entries, while the closing status counts the one job left
  // after the drops.
  EXPECT_EQ(h.reporter->statuses()[1], "5 dosya kontrol ediliyor...");
  EXPECT_EQ(h.reporter->statuses().back(), "Güncelleme başarıyla tamamlandı! (1 dosya)");
  EXPECT_EQ(read_file(h.game / "Data/a.mul"), "first");
  EXPECT_EQ(h.server.requests().size(), 1u);
}

TEST(UpdateEngine, CommitStopsAtATargetThatIsAFolder) {
  EngineHarness h;
  h.add_package(PackageSpec{"pack.dat", "pack", {ZipEntry{"blocked.dat", "wants to be a file"}}});
  write_file(h.game / "blocked.dat/inner", "a folder stands here");

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::partial_failure());
  const auto errors = h.reporter->errors();
  // A commit failure gives one error and no summary of failed downloads, since the download itself
  // went well.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "COMMIT_FAILED");
  EXPECT_FALSE(errors[0].second.empty());
  // The message is shown to the player in the status line, so the system's raw error suffix must
  // not be in it.
  EXPECT_EQ(errors[0].second.find("os error"), std::string::npos);
  EXPECT_EQ(h.reporter->statuses().back(), "Dosyalar yerleştirilemedi: " + errors[0].second);
  EXPECT_EQ(read_file(h.game / "pack.dat"), "pack");  // placed before the failure, stays
  EXPECT_TRUE(fs::is_directory(h.game / "blocked.dat"));
  // The file that could not be placed stays in the job folder, so it is not lost and a later run
  // can try again.
  EXPECT_EQ(read_file((h.staged("pack.dat", "1") / "blocked.dat")), "wants to be a file");
}

TEST(UpdateEngine, MarkersAreReusedOnlyWhileEveryListedFileIsThere) {
  EngineHarness h;
  const PackageSpec kept{"kept.dat", "fresh from server"};
  const PackageSpec broken{"broken.dat", "also from server"};
  h.add_package(kept);
  h.add_package(broken);
  // Extracted by an earlier run: kept.dat's folder is whole (same length as listed), broken.dat's
  // marker names a companion that has gone.
  write_file((h.staged("kept.dat", "1") / "kept.dat"), "staged earlier...");
  write_file((h.staged("kept.dat", "1") / ".complete"), "kept.dat\r\n");
  write_file((h.staged("broken.dat", "1") / "broken.dat"), "staged earlier..");
  // The length of broken.dat matches as well (16 bytes). Only the missing extra.txt makes this
  // folder incomplete, so the test shows that each name in the marker is looked up, not just the
  // main file.
  write_file((h.staged("broken.dat", "1") / ".complete"), "broken.dat\r\nextra.txt\r\n");

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(h.server.count(EngineHarness::package_path(kept)), 0u);
  ASSERT_EQ(h.server.count(EngineHarness::package_path(broken)), 1u);
  // No part file was seeded for this job, so the download starts from the first byte and sends no
  // Range header.
  EXPECT_EQ(h.server.requests()[0].header("Range"), std::nullopt);
  // The staged copy is installed though its checksum is not the listed one: a whole folder with
  // the right length is reused without reading its contents again.
  EXPECT_EQ(read_file(h.game / "kept.dat"), "staged earlier...");
  EXPECT_EQ(read_file(h.game / "broken.dat"), "also from server");
  // A reused job counts its full share as downloaded and extracted, so both bars reach their
  // totals although one package was never fetched.
  EXPECT_EQ(h.counters.downloaded_bytes.load(), h.counters.total_download_bytes.load());
  EXPECT_EQ(h.counters.extracted_bytes.load(), h.counters.total_extract_bytes.load());
  const auto statuses = h.reporter->statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "İndiriliyor: broken.dat"), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "İndiriliyor: kept.dat"), 0);
}

// A run killed between writing a job's marker and removing its package leaves both; the next run
// commits from the marker and must not leave the package behind in the staging folder.
TEST(UpdateEngine, ReusedMarkerTakesItsLeftoverPackageAlong) {
  EngineHarness h;
  const PackageSpec kept{"kept.dat", "fresh from server"};
  h.add_package(kept);
  write_file((h.staged("kept.dat", "1") / "kept.dat"), "staged earlier...");
  write_file((h.staged("kept.dat", "1") / ".complete"), "kept.dat\r\n");
  // The package lies beside the job folder, not inside it, so moving the staged files out does not
  // take it along. Left there, it would keep _update from being empty.
  write_file(h.staged("kept.dat", "1", ".zip.part"), "the package it was extracted from");

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(h.server.count(EngineHarness::package_path(kept)), 0u);
  EXPECT_EQ(read_file(h.game / "kept.dat"), "staged earlier...");
  EXPECT_FALSE(std::filesystem::exists(h.game / "_update")) << "the staging folder outlived a complete install";
}

TEST(DownloadPools, SplitAtTwoMebibytesSmallAscendingLargeDescending) {
  test::TempDir game;
  auto job = [&](std::string name, int64_t package_size, int64_t file_size) {
    DownloadJob j;
    j.name = std::move(name);
    j.package_size = package_size;
    j.file_size = file_size;
    // Both paths are filled in because start_progress looks for earlier work there. The temporary
    // folder is empty, so every job starts from zero.
    j.job_dir = game / "_update" / j.name;
    j.part_path = game / "_update" / (j.name + ".zip.part");
    return j;
  };
  // The border is 2,097,152 bytes: one byte less is small, exactly that is large. A package size
  // of 0 falls back to the file size, which puts by_file_size among the large ones.
  std::vector<DownloadJob> plan = {job("edge_small", 2'097'151, 1),
                                   job("edge_large", 2'097'152, 1),
                                   job("by_file_size", 0, 3'000'000),
                                   job("tiny_a", 10, 1),
                                   job("huge", 9'000'000, 1),
                                   job("tiny_b", 10, 1),
                                   job("mid", 500, 1),
                                   job("large_tie", 3'000'000, 1)};
  ProgressCounters counters;
  start_progress(plan, counters);
  const PoolSplit split = split_pools(plan);
  // The split holds pointers into the plan, so the plan must stay in place and keep its size while
  // the pools are in use.
  auto names = [](const std::vector<DownloadJob*>& list) {
    std::vector<std::string> out;
    for (const auto* j : list) out.push_back(j->name);
    return out;
  };
  // Equal sizes keep their plan order: tiny_a comes before tiny_b, and by_file_size before
  // large_tie, both at 3,000,000.
  EXPECT_EQ(names(split.small), (std::vector<std::string>{"tiny_a", "tiny_b", "mid", "edge_small"}));
  EXPECT_EQ(names(split.large), (std::vector<std::string>{"huge", "by_file_size", "large_tie", "edge_large"}));
  EXPECT_EQ(counters.files_total.load(), 8u);
  // One job of 3,000,000 and seven of one byte each: this total adds up file sizes, not package
  // sizes.
  EXPECT_EQ(counters.total_extract_bytes.load(), 3'000'007u);
}

TEST(DownloadPools, StartProgressCountsMarkersAndPartFiles) {
  test::TempDir game;
  std::vector<DownloadJob> plan(3);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    plan[i].name = "j" + std::to_string(i);
    plan[i].job_dir = game / "_update" / plan[i].name;
    plan[i].part_path = game / "_update" / (plan[i].name + ".zip.part");
    plan[i].file_size = 100;
    plan[i].package_size = 60;
  }
  // The marker alone sets the flag at this stage; the file it names is not in the folder. The job
  // then counts as fully downloaded and extracted.
  write_file(plan[0].job_dir / ".complete", "j0\r\n");
  write_file(plan[1].part_path, std::string(25, 'p'));
  write_file(plan[2].part_path, std::string(90, 'p'));  // longer than the package: counts its share only
  ProgressCounters counters;
  start_progress(plan, counters);
  EXPECT_TRUE(plan[0].complete_marker);
  EXPECT_FALSE(plan[1].complete_marker);
  EXPECT_EQ(plan[0].downloaded.load(), 60);
  EXPECT_EQ(plan[1].downloaded.load(), 25);
  EXPECT_EQ(plan[2].downloaded.load(), 60);
  // 60 for the finished job, 25 for the partial one, and 60 for the one whose 90 bytes are cut to
  // its share. Without that cut, progress could pass the total.
  EXPECT_EQ(counters.downloaded_bytes.load(), 145u);
  // Only the job with a marker counts as extracted; a part file adds nothing here, even when it is
  // as long as the package.
  EXPECT_EQ(counters.extracted_bytes.load(), 100u);
  EXPECT_EQ(counters.total_download_bytes.load(), 180u);
  EXPECT_EQ(counters.total_extract_bytes.load(), 300u);
}

TEST(UpdateEngine, HostOfAddresses) {
  // Scheme, port, path and query are all cut away, which leaves a bare host name for warning
  // lines.
  EXPECT_EQ(host_of("https://cdn.example.com:8443/pkg/a.zip?v=1"), "cdn.example.com");
  EXPECT_EQ(host_of("http://127.0.0.1/x"), "127.0.0.1");
  EXPECT_EQ(host_of("cdn.example.com/a"), "cdn.example.com");
  // The query mark ends the host too, even with no slash before it. The case above shows that an
  // address without a scheme is read the same way.
  EXPECT_EQ(host_of("https://h?x=1"), "h");
  EXPECT_EQ(host_of(""), "");
}

}  // namespace
}  // namespace launcher
