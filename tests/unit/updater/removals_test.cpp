/*
 * Checks the path of a removal from list text to disk: the "removed" entries are read with the
 * file list, become jobs beside the downloads, and delete_removed_files then takes them out of the
 * job vector, deletes the files that qualify and reports each deletion. The helpers build list
 * text whose CRC-32 and size come from real content, so a test decides whether a file matches by
 * what it writes. A second test feeds malformed entries to the reader alone.
 */
#include "updater/removals.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "recording_reporter.h"
#include "temp_dir.h"
#include "updater/file_list.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The CRC-32 as eight hex digits, padded with zeros on the left; zlib's running value starts at 0.
std::string crc_of(const std::string& bytes) {
  return fmt::format("{:08x}",
                     ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The doubled braces come out as single ones in the JSON. The path goes in unescaped, so it must
// hold no quote or backslash.
std::string removed_entry(const std::string& path, const std::string& content) {
  return fmt::format(R"({{"path": "{}", "crc32": "{}", "size": {}}})", path, crc_of(content), content.size());
}

// The jobs a launcher makes of a list with these "removed" entries and one listed file.
std::vector<DownloadJob> jobs_of(const std::string& removed_entries) {
  const std::string list = R"({"zip_files": [{"zip_file": {"url": "http://h/p.zip"},
      "original_file": {"name": "Data/kept.mul", "size": 4, "last_modified": 0}}], "removed": [)" +
                           removed_entries + "]}";
  // EXPECT lets the helper go on after a failure, so a list that does not parse gives no jobs and
  // the caller's count check stops the test.
  auto root = read_file_list(list);
  EXPECT_TRUE(root) << root.error();
  return root ? jobs_from_file_list(*root) : std::vector<DownloadJob>{};
}

// Most of the files hold the published bytes, so what keeps them is their name, a link in their
// path or having no entry, not their content.
TEST(RemovedFiles, OnlyFilesStillAsPublishedAreDeletedEachWithAHistoryLine) {
  TempDir game;
  const std::string old_map = "the map as it was published";
  write_file(game / "Data" / "old.map", old_map);
  write_file(game / "Data" / "edited.map", "the map the player edited!");  // same size, other bytes
  write_file(game / "Data" / "grown.map", old_map + " and more");
  write_file(game / "Data" / "never.map", old_map);  // the list never had it
  write_file(game / "Data" / "kept.mul", old_map);   // removed once, listed again
  write_file(game / "outside.map", old_map);
  write_file(game / "client", old_map);  // the launcher itself, and its lock
  write_file(game / ".client.lock", old_map);
  write_file(game / "Data" / "aliased.map", old_map);  // reachable through a linked folder only
  fs::create_directory(game / "Linked");
  fs::create_symlink(game / "Data" / "old.map", game / "Linked" / "link.map");
  fs::create_directory_symlink(game / "Data", game / "Alias");

  std::vector<DownloadJob> jobs =
      jobs_of(removed_entry("Data/old.map", old_map) + "," + removed_entry("Data/edited.map", old_map) + "," +
              removed_entry("Data/grown.map", old_map) + "," + removed_entry("data/KEPT.mul", old_map) + "," +
              removed_entry("Data/absent.map", old_map) + "," + removed_entry("../outside.map", old_map) + "," +
              removed_entry("Linked/link.map", old_map) + "," + removed_entry("Alias/aliased.map", old_map) + "," +
              removed_entry("_update/x", old_map) + "," + removed_entry("Client", old_map) + "," +
              removed_entry(".client.lock", old_map));
  // Eleven removal entries and the one listed file: paths like "../outside.map" still become jobs
  // here and are turned down only by the deletion.
  ASSERT_EQ(jobs.size(), 12u);
  test::RecordingReporter reporter;
  EXPECT_EQ(delete_removed_files(jobs, game.path(), "client", reporter), 1u);

  ASSERT_EQ(jobs.size(), 1u) << "removal entries are no downloads";
  EXPECT_EQ(jobs[0].name, "Data/kept.mul");
  EXPECT_FALSE(fs::exists(game / "Data" / "old.map"));
  for (const char* stays : {"Data/edited.map", "Data/grown.map", "Data/never.map", "Data/kept.mul", "outside.map",
                            "Data/aliased.map", "client", ".client.lock"}) {
    EXPECT_TRUE(fs::exists(game / stays)) << stays;
  }
  // Asks about the link itself: its target, old.map, is deleted by now, so fs::exists would follow
  // it and say no.
  EXPECT_TRUE(fs::is_symlink(game / "Linked" / "link.map"));
  EXPECT_EQ(reporter.statuses(), std::vector<std::string>{"Oyundan kaldırılan dosya silindi: Data/old.map"});
}

TEST(RemovedFiles, AMalformedRemovedMemberNeverSpoilsTheList) {
  for (
      const std::string removed : {
          R"("removed": 5)",
          R"("removed": [5, {"path": "a"}, {"path": "a", "crc32": "zz", "size": 1}, {"path": "a", "crc32": "1", "size": -1}])",
          R"("removed": [{"path": "a", "path": "b", "crc32": "1", "size": 1}])",
      }) {
    SCOPED_TRACE(removed);
    auto root = read_file_list(R"({"zip_files": [], )" + removed + "}");
    ASSERT_TRUE(root) << root.error();
    EXPECT_TRUE(root->removed.empty());
  }
  // The checksum may have spaces around it and capital digits, and a null "zip_files" does not
  // cost the list its removals.
  auto root = read_file_list(R"({"removed": [{"path": "a/b", "crc32": " ABCDEF01 ", "size": 7}], "zip_files": null})");
  ASSERT_TRUE(root) << root.error();
  ASSERT_EQ(root->removed.size(), 1u);
  EXPECT_EQ(root->removed[0].path, "a/b");
  EXPECT_EQ(root->removed[0].crc32, 0xABCDEF01u);
  EXPECT_EQ(root->removed[0].size, 7);
}

}  // namespace
}  // namespace launcher
