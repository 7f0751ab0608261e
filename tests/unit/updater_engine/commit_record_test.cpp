// The record of a commit in progress, through whole engine runs: written before the commit's
// renames, gone after a successful one, and, left by an unclean end, making the next start check the
// files it names by content.
#include "updater/commit_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_harness.h"
#include "platform/file_times.h"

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

fs::path record_of(const EngineHarness& h) { return h.game / "_update" / COMMIT_RECORD_NAME; }

std::vector<RecordedFile> recorded(const EngineHarness& h) {
  auto files = parse_commit_record(read_file(record_of(h)));
  std::sort(files.begin(), files.end(),
            [](const RecordedFile& a, const RecordedFile& b) { return a.relative_path < b.relative_path; });
  return files;
}

// What a power cut in the middle of a commit can leave without the syncs: the listed name, size and
// time, but zeroed data.
void zero_keeping_size_and_time(const fs::path& file, int64_t last_modified) {
  write_file(file, std::string(fs::file_size(file), '\0'));
  ASSERT_TRUE(platform::set_modification_time(file, last_modified).has_value());
}

TEST(CommitRecord, IsWrittenBeforeTheRenamesAndStaysUntilTheCommitHasCompleted) {
  EngineHarness h;
  const PackageSpec placed{"data/placed.dat", noise(3000, 1), {ZipEntry{"data/placed.idx", "index"}}};
  const PackageSpec blocked{"blocked/x.dat", noise(2000, 2)};
  h.add_package(placed);
  h.add_package(blocked);
  // A plain file where the folder of x.dat belongs: that file's commit fails at once, after the
  // other job may already have been renamed into place.
  write_file(h.game / "blocked", "in the way");

  EXPECT_EQ(h.run(h.jobs), EngineOutcome::partial_failure());
  EXPECT_EQ(read_file(h.game / "data/placed.dat"), placed.main_data);
  // Both listed files, with the list's CRC-32 and size; companions have none listed.
  EXPECT_EQ(recorded(h), (std::vector<RecordedFile>{
                             {"blocked/x.dat", test::crc32_of(blocked.main_data), 2000},
                             {"data/placed.dat", test::crc32_of(placed.main_data), 3000},
                         }));

  h.next_run();
  fs::remove(h.game / "blocked");
  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(read_file(h.game / "blocked/x.dat"), blocked.main_data);
  EXPECT_FALSE(fs::exists(h.game / "_update"));  // the record went with the last folder sync
}

TEST(CommitRecord, LeftoverRecordPlansAFileWhoseSizeAndTimeMatchButWhoseContentIsLost) {
  EngineHarness h;
  const PackageSpec lost{"data/maps.mul", noise(40'000, 3), {ZipEntry{"data/maps.idx", "maps index"}}};
  const PackageSpec intact{"intact.dat", noise(5000, 4)};
  const PackageSpec unnamed{"unnamed.dat", noise(6000, 5)};
  h.add_package(lost);
  h.add_package(intact);
  h.add_package(unnamed);
  ASSERT_EQ(h.run(h.jobs), EngineOutcome::completed());

  for (const PackageSpec* spec : {&lost, &unnamed})
    zero_keeping_size_and_time(h.game / spec->name, spec->last_modified);
  write_file(h.game / "data/maps.idx", "");  // the companion lost its data as well
  // What the interrupted commit had written: the two files it was placing (in other letter case for
  // one, as the list may spell it), and a name the list does not hold.
  write_file(record_of(h), fmt::format(R"({{"commit":1,"files":[)"
                                       R"({{"path":"Data/Maps.mul","crc32":{},"size":40000}},)"
                                       R"({{"path":"intact.dat","crc32":{},"size":5000}},)"
                                       R"({{"path":"../outside.dat","crc32":1,"size":1}}]}})",
                                       test::crc32_of(lost.main_data), test::crc32_of(intact.main_data)));

  h.next_run();
  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(read_file(h.game / "data/maps.mul"), lost.main_data);
  EXPECT_EQ(read_file(h.game / "data/maps.idx"), "maps index");
  EXPECT_EQ(h.server.count(EngineHarness::package_path(lost)), 2u);
  // Checked by content and found right: not fetched again.
  EXPECT_EQ(h.server.count(EngineHarness::package_path(intact)), 1u);
  // Not named by the record: size and time decide, as on any start.
  EXPECT_EQ(h.server.count(EngineHarness::package_path(unnamed)), 1u);
  EXPECT_EQ(read_file(h.game / "unnamed.dat"), std::string(6000, '\0'));
  EXPECT_FALSE(fs::exists(h.game / "_update"));
}

TEST(CommitRecord, StaysWhileTheFileItNamesCouldNotBeFetchedAgain) {
  EngineHarness h;
  const PackageSpec lost{"lost.dat", noise(8000, 6)};
  const std::string package = h.add_package(lost);
  ASSERT_EQ(h.run(h.jobs), EngineOutcome::completed());
  zero_keeping_size_and_time(h.game / "lost.dat", lost.last_modified);
  write_file(record_of(h), commit_record_text({{"lost.dat", test::crc32_of(lost.main_data), 8000}}));

  h.next_run();
  h.server.serve(EngineHarness::package_path(lost), [](const SeenRequest&) { return Reply::status_only(404); });
  EXPECT_EQ(h.run(h.jobs), EngineOutcome::partial_failure());
  EXPECT_TRUE(fs::exists(record_of(h)));  // else the next start would take the zeroed file as current

  h.next_run();
  h.server.serve_body(EngineHarness::package_path(lost), package);
  EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
  EXPECT_EQ(read_file(h.game / "lost.dat"), lost.main_data);
  EXPECT_FALSE(fs::exists(record_of(h)));
}

TEST(CommitRecord, MalformedOversizedOrLinkedRecordsAreRemovedAndChangeNothing) {
  // A well-formed record naming a.dat, but not the launcher's: reached only through a link.
  static const std::string ELSEWHERE = R"({"commit":1,"files":[{"path":"a.dat","crc32":1,"size":3}]})";
  struct Case {
    const char* what;
    std::function<void(const fs::path& record, const fs::path& outside)> leave;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const fs::path& r, const fs::path&) { write_file(r, "{\"commit\":1,\"files\":[{\"pa"); }},
      {"wrong format number", [](const fs::path& r, const fs::path&) { write_file(r, R"({"commit":2,"files":[]})"); }},
      {"entry without a CRC",
       [](const fs::path& r, const fs::path&) {
         write_file(r, R"({"commit":1,"files":[{"path":"a.dat","size":3}]})");
       }},
      {"CRC beyond 32 bits",
       [](const fs::path& r, const fs::path&) {
         write_file(r, R"({"commit":1,"files":[{"path":"a.dat","crc32":4294967296,"size":3}]})");
       }},
      {"empty", [](const fs::path& r, const fs::path&) { write_file(r, ""); }},
      {"larger than its bound",
       [](const fs::path& r, const fs::path&) { write_file(r, std::string(COMMIT_RECORD_MAX_BYTES + 1, ' ')); }},
      {"link to a record elsewhere",
       [](const fs::path& r, const fs::path& outside) {
         write_file(outside, ELSEWHERE);
         fs::create_symlink(outside, r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    const PackageSpec a{"a.dat", "aaa"};
    h.add_package(a);
    // Installed with the right size and time but other content: only a record could make it planned.
    write_file(h.game / "a.dat", "xyz");
    ASSERT_TRUE(platform::set_modification_time(h.game / "a.dat", a.last_modified).has_value());
    const fs::path outside = h.game / "outside.json";
    fs::create_directories(h.game / "_update");
    c.leave(record_of(h), outside);

    EXPECT_EQ(h.run(h.jobs), EngineOutcome::completed());
    EXPECT_TRUE(h.server.requests().empty());
    EXPECT_EQ(read_file(h.game / "a.dat"), "xyz");
    EXPECT_FALSE(fs::exists(h.game / "_update"));
    if (fs::exists(outside)) {
      EXPECT_EQ(read_file(outside), ELSEWHERE);  // the link went, not its target
    }
  }
}

}  // namespace
}  // namespace launcher
