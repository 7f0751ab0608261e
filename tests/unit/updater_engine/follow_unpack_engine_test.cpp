#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine_harness.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::EngineHarness;
using test::PackageSpec;
using test::read_file;
using test::Reply;
using test::SeenRequest;

// The server breaks off at two thirds of a large package and holds the resume back until the test
// has seen the listed file being unpacked from what arrived: extraction no longer waits for the
// whole package, and the run still ends with the file in place and nothing left in staging.
TEST(UpdateEngine, LargePackageIsUnpackedWhileItDownloads) {
  EngineHarness h;
  const PackageSpec big{"data/big.pak", test::noise(3'500'000, 5)};
  const std::string package = test::make_zip({{big.name, big.main_data}});
  h.jobs.push_back(h.job_for(big, package));
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  h.server.serve(EngineHarness::package_path(big), [&](const SeenRequest& request) {
    if (calls.fetch_add(1) == 0) {
      Reply cut = Reply::ok(package);
      cut.drop_after = package.size() * 2 / 3;
      return cut;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!release.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return test::range_reply(request, package);
  });

  EngineOutcome outcome;
  std::thread engine([&] { outcome = h.run(h.jobs); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (h.counters.extracted_bytes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const uint64_t extracted_before_the_rest = h.counters.extracted_bytes.load();
  release = true;
  engine.join();

  EXPECT_GT(extracted_before_the_rest, 0u);
  ASSERT_EQ(outcome, EngineOutcome::completed());
  EXPECT_TRUE(read_file(h.game / "data/big.pak") == big.main_data);
  EXPECT_EQ(h.counters.extracted_bytes.load(), big.main_data.size());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(fs::exists(h.game / "_update"));
}

}  // namespace
}  // namespace launcher
