/*
 * Runs a load of parallel downloads and a file list request through one client against a local
 * test server. The bodies and jobs are built first on the main thread, and the workers then only
 * read them, each taking its own block of three jobs. Success is judged after the joins: by the
 * part files on disk and by the byte counters that the downloads share.
 */
#include <gtest/gtest.h>

#include <thread>

#include "download_fixture.h"
#include "test_server.h"
#include "updater/file_list.h"

namespace launcher {
namespace {

using test::package_bytes;
using test::read_file;
using test::TestServer;

// Nine workers share one client, its connections and its counters, while the file list is
// fetched with the same client, as in a real run.
TEST(SharedClient, ParallelDownloadsAndTheFileList) {
  constexpr int WORKERS = 9;
  constexpr int PACKAGES_PER_WORKER = 3;
  TestServer server;
  std::vector<std::string> bodies;
  for (int i = 0; i < WORKERS * PACKAGES_PER_WORKER; ++i) {
    // Sizes grow by 7,000 bytes per package, from 100,000 to 282,000, so a body saved under the
    // wrong job cannot match in length.
    bodies.push_back(package_bytes(100'000 + static_cast<std::size_t>(i) * 7'000, static_cast<unsigned>(i)));
    server.serve_body("/p" + std::to_string(i) + ".zip", bodies.back());
  }
  server.serve("/api/client/v3/filelist", [](const test::SeenRequest&) {
    return test::Reply::ok(
        R"({"zip_files":[{"zip_file":{"url":"u"},"original_file":{"name":"n","size":1,"last_modified":2}}]})");
  });

  test::DownloadFixture f;
  std::vector<DownloadJob> jobs;
  uint64_t total = 0;
  for (int i = 0; i < WORKERS * PACKAGES_PER_WORKER; ++i) {
    jobs.push_back(f.job(server.url("/p" + std::to_string(i) + ".zip"),
                         static_cast<int64_t>(bodies[static_cast<std::size_t>(i)].size())));
    jobs.back().key = "p" + std::to_string(i);
    // Each job has its own part file, so no two workers write to the same path.
    jobs.back().part_path = f.staging() / ("p" + std::to_string(i) + ".zip.part");
    total += bodies[static_cast<std::size_t>(i)].size();
  }
  // A third of the packages were half done by an earlier run.
  for (std::size_t i = 0; i < jobs.size(); i += 3) f.leave_part(jobs[i], bodies[i].substr(0, bodies[i].size() / 2));

  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; ++w) {
    workers.emplace_back([&, w] {
      for (int k = 0; k < PACKAGES_PER_WORKER; ++k) {
        // Worker w takes jobs 3w to 3w + 2, so worker 2 takes 6, 7 and 8. The first of each block
        // is a half-done one, so every worker resumes once.
        if (!f.download(jobs[static_cast<std::size_t>(w * PACKAGES_PER_WORKER + k)])) ++failures;
      }
    });
  }
  auto listed = fetch_file_list(f.client, server.base_url());
  for (auto& t : workers) t.join();

  // The joins come before this check: ASSERT leaves the function, and destroying a std::thread
  // that is still joinable ends the process.
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(failures.load(), 0);
  for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(read_file(jobs[i].part_path), bodies[i]) << i;
  EXPECT_EQ(f.counters.downloaded_bytes.load(), total);
  EXPECT_EQ(f.counters.total_download_bytes.load(), total);
  // The bytes kept from the earlier run count as downloaded but not as this session's, which is
  // why this counter stays below the total.
  EXPECT_LT(f.counters.session_bytes.load(), total);
}

}  // namespace
}  // namespace launcher
