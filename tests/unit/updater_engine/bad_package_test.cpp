// A package whose content fails its checks must not poison later runs: its part file has the full
// length, and if it were kept the next run would take it as complete and fail the same way even
// after the server has put a good package under the same address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine_harness.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

// The archive with the CRC-32 recorded for its entries replaced (local and central headers).
std::string with_recorded_crc(std::string zip, uint32_t crc) {
  for (std::size_t at = 0; at + 4 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0) std::memcpy(zip.data() + at + 14, &crc, 4);
    if (zip.compare(at, 4, "PK\x01\x02") == 0) std::memcpy(zip.data() + at + 16, &crc, 4);
  }
  return zip;
}

TEST(UpdateEngine, PackageFailingItsChecksIsDownloadedAgainByTheNextRun) {
  EngineHarness h;
  const PackageSpec spec{"a.dat", noise(6000, 9)};
  const std::string good = h.add_package(spec);
  h.jobs.back().crc32.reset();  // only the archive's own check can catch the damage
  h.server.serve_body(EngineHarness::package_path(spec), with_recorded_crc(good, 0x12345678));

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::partial_failure());
  EXPECT_FALSE(fs::exists(h.staged("a.dat", "1", ".zip.part"))) << "the damaged package was kept";
  EXPECT_FALSE(fs::exists(h.game / "a.dat"));

  h.next_run();
  h.server.serve_body(EngineHarness::package_path(spec), good);
  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(read_file(h.game / "a.dat"), spec.main_data);
  EXPECT_EQ(h.server.count(EngineHarness::package_path(spec)), 2u);
}

// A power cut can leave a part file at its full length with its unsynced data read back as zeros.
// The next run takes it as downloaded; once it fails its checks it is fetched again in that run,
// instead of failing the file until the run after.
TEST(UpdateEngine, PartFileFromAnEarlierRunThatFailsItsChecksIsFetchedAgainAtOnce) {
  EngineHarness h;
  const PackageSpec spec{"a.dat", noise(6000, 9)};
  std::string lost = h.add_package(spec);
  std::fill(lost.begin() + 200, lost.begin() + 4000, '\0');
  fs::create_directories(h.game / "_update");
  write_file(h.staged("a.dat", "1", ".zip.part"), lost);

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(read_file(h.game / "a.dat"), spec.main_data);
  EXPECT_EQ(h.server.count(EngineHarness::package_path(spec)), 1u);
}

}  // namespace
}  // namespace launcher::test
