// Packages whose files the list cannot vouch for: content that keeps the listed CRC-32 but not the
// listed SHA-256, and, in a build that verifies its lists, files the list does not name. Neither is
// installed, and nothing of the run is committed.
#include <gtest/gtest.h>

#include "crc_forge.h"
#include "crypto/sha256.h"
#include "engine_harness.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

Sha256Digest sha256_of(const std::string& bytes) {
  Sha256 hash;
  hash.add(bytes.data(), bytes.size());
  return hash.finish().value();
}

TEST(UpdateEngine, FileWithTheListedCrcButAnotherSha256IsNotInstalled) {
  EngineHarness h;
  const std::string installed = "the old game data";
  write_file(h.game / "a.dat", installed);
  const PackageSpec spec{"a.dat", noise(5000, 3)};
  h.add_package(spec);
  h.add_package(PackageSpec{"b.dat", "other file"});
  for (DownloadJob& job : h.jobs) job.sha256 = sha256_of(job.name == "a.dat" ? spec.main_data : "other file");
  const std::string forged = with_forged_crc32(noise(4996, 4), crc32_of(spec.main_data));
  h.server.serve_body(EngineHarness::package_path(spec), make_zip({{"a.dat", forged}}));

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::partial_failure());
  EXPECT_EQ(read_file(h.game / "a.dat"), installed);
  EXPECT_FALSE(fs::exists(h.game / "b.dat"));  // nothing is committed after a failed file
  const auto errors = h.reporter->errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].first, "DOWNLOAD_FAILED_a.dat");
  EXPECT_EQ(errors[0].second, "a.dat: indirilen dosyanın SHA-256 özeti listedekiyle uyuşmuyor");
  EXPECT_FALSE(fs::exists(h.staged("a.dat", "1", ".zip.part")));
}

TEST(UpdateEngine, CompanionFilesNeedABuildWithoutAnUpdateKey) {
  for (const bool required : {false, true}) {
    SCOPED_TRACE(required ? "key" : "no key");
    EngineHarness h;
    h.require_listed_entries = required;
    const PackageSpec spec{"a.dat", "main", {{"extra.dll", "unlisted code"}}};
    h.add_package(spec);
    h.jobs.back().sha256 = sha256_of(spec.main_data);
    const EngineOutcome outcome = h.run(h.jobs);
    if (!required) {
      EXPECT_EQ(outcome, EngineOutcome::completed());
      EXPECT_EQ(read_file(h.game / "extra.dll"), "unlisted code");
      continue;
    }
    EXPECT_EQ(outcome, EngineOutcome::partial_failure());
    EXPECT_FALSE(fs::exists(h.game / "a.dat"));
    EXPECT_FALSE(fs::exists(h.game / "extra.dll"));
    const auto errors = h.reporter->errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].second, "a.dat: pakette listede olmayan bir dosya var: extra.dll");
  }
}

}  // namespace
}  // namespace launcher::test
