// The list the publisher writes, in both of its forms, read back by the launcher's own reader
// right up to the size launchers accept.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "publish/file_list.h"
#include "updater/file_list.h"

namespace launcher::publish {
namespace {

// Entries shaped like a real game's (nested folders, package addresses of a CDN), each written
// with the same number of digits, so every entry of a form takes the same number of bytes.
std::vector<ListedFile> game_files(std::size_t count) {
  std::vector<ListedFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ListedFile f;
    f.name = fmt::format("Data/d{:02}/s{:04}/f{:06}.dat", i % 100, i / 100, i);
    f.size = 100000 + i * 37 % 100000;
    f.crc32 = static_cast<uint32_t>(i * 2654435761u);
    f.last_modified = 1700000000 + static_cast<int64_t>(i);
    f.version = fmt::format("{:016x}", i * 0x9E3779B97F4A7C15ull);
    f.package_url = fmt::format("https://cdn.example.net/tessaly/packages/Data_d{:02}_s{:04}_f{:06}.dat.{}.zip",
                                i % 100, i / 100, i, f.version);
    f.package_size = f.size + 160;
    f.sha256 = fmt::format("{:016x}{:016x}{:016x}{:016x}", i, i * 3, i * 5, i * 7);
    files.push_back(std::move(f));
  }
  return files;
}

// The most entries whose list in `form` stays within `limit` bytes, counted from a short list.
std::size_t most_entries_within(std::size_t limit, ListForm form, const std::vector<RemovedEntry>& removed) {
  constexpr std::size_t PROBE = 100;
  const std::size_t one = file_list_json(game_files(1), removed, form).size();
  const std::size_t per_entry = (file_list_json(game_files(PROBE + 1), removed, form).size() - one) / PROBE;
  return 1 + (limit - one) / per_entry;
}

TEST(FileListForms, LaunchersReadEveryEntryOfTheLargestListInEitherForm) {
  const std::vector<RemovedEntry> removed = {{"Data/old.dat", 0xABCDEF01u, 12}, {"Müzik/eski.ogg", 7, 0}};
  std::size_t objects_fit = 0;
  for (const ListForm form : {ListForm::Objects, ListForm::Arrays}) {
    SCOPED_TRACE(form == ListForm::Objects ? "objects" : "arrays");
    const std::size_t count = most_entries_within(LAUNCHER_LIST_LIMIT, form, removed);
    const auto files = game_files(count);
    const std::string text = file_list_json(files, removed, form);
    ASSERT_LE(text.size(), LAUNCHER_LIST_LIMIT);
    EXPECT_GT(text.size(), LAUNCHER_LIST_LIMIT - 400) << "not near the limit";
    EXPECT_EQ(launcher_refusal(text, files, removed.size()), std::nullopt);

    auto jobs = launcher::read_file_list_jobs(text);
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), count + removed.size());
    for (std::size_t i = 0; i < count; ++i) {
      const DownloadJob& job = (*jobs)[i];
      const ListedFile& f = files[i];
      ASSERT_EQ(job.name, f.name);
      ASSERT_EQ(job.url, f.package_url + "?v=" + f.version);
      ASSERT_EQ(job.version, f.version);
      ASSERT_EQ(job.crc32, f.crc32);
      ASSERT_EQ(job.file_size, static_cast<int64_t>(f.size));
      ASSERT_EQ(job.last_modified, f.last_modified);
      ASSERT_EQ(job.package_size, static_cast<int64_t>(f.package_size));
      ASSERT_EQ(job.sha256, launcher::parse_sha256_hex(f.sha256));
      ASSERT_FALSE(job.removed);
    }
    EXPECT_TRUE((*jobs)[count].removed);
    EXPECT_EQ((*jobs)[count + 1].name, "Müzik/eski.ogg");

    if (form == ListForm::Objects) {
      objects_fit = count;
    } else {
      EXPECT_GT(count, objects_fit * 3 / 2) << "the compact form should fit far more";
    }
  }
}

TEST(FileListForms, TheCompactFormIsChosenOnlyAboveTheThreshold) {
  const auto files = game_files(200);
  const std::string objects = file_list_json(files, {}, ListForm::Objects);
  EXPECT_EQ(published_file_list(files, {}, objects.size()), objects);
  const std::string arrays = published_file_list(files, {}, objects.size() - 1);
  EXPECT_EQ(arrays, file_list_json(files, {}, ListForm::Arrays));
  EXPECT_TRUE(arrays.starts_with("{\"zip_files\":[\n[[\"https://")) << arrays.substr(0, 80);
}

// The digest and the delta files reach the launcher and the next publish in either form; an entry
// without them stays without them.
TEST(FileListForms, DigestsAndDeltaFilesSurviveEitherForm) {
  auto files = game_files(3);
  files[0].delta_index_url = "https://cdn.example.net/tessaly/delta/0f.idx";
  files[0].delta_pack_url = "https://cdn.example.net/tessaly/delta/0f.1.pack";
  files[2].sha256.clear();
  for (const ListForm form : {ListForm::Objects, ListForm::Arrays}) {
    SCOPED_TRACE(form == ListForm::Objects ? "objects" : "arrays");
    const std::string text = file_list_json(files, {}, form);
    EXPECT_EQ(launcher_refusal(text, files, 0), std::nullopt);
    auto read = read_file_list(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, files);
    auto jobs = launcher::read_file_list_jobs(text);
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 3u);
    ASSERT_TRUE((*jobs)[0].delta);
    EXPECT_EQ((*jobs)[0].delta->index_url, files[0].delta_index_url);
    EXPECT_EQ((*jobs)[0].delta->pack_url, files[0].delta_pack_url);
    EXPECT_EQ((*jobs)[1].delta, std::nullopt);
    EXPECT_EQ((*jobs)[2].sha256, std::nullopt);
  }
}

TEST(FileListForms, AListLaunchersWouldRefuseIsNamedAsSuch) {
  const std::string never = "players would never";
  // Over the limit even in the compact form.
  const auto too_many = game_files(most_entries_within(LAUNCHER_LIST_LIMIT, ListForm::Arrays, {}) + 1);
  const auto over = launcher_refusal(file_list_json(too_many, {}, ListForm::Arrays), too_many, 0);
  ASSERT_TRUE(over);
  EXPECT_NE(over->find(never), std::string::npos) << *over;
  EXPECT_NE(over->find("10485760"), std::string::npos) << *over;

  // Unreadable, or readable with entries the launcher drops.
  auto files = game_files(3);
  const auto broken = launcher_refusal("{\"zip_files\":[", files, 0);
  ASSERT_TRUE(broken);
  EXPECT_NE(broken->find(never), std::string::npos) << *broken;
  files[1].package_url.clear();
  const auto lost = launcher_refusal(file_list_json(files, {}, ListForm::Arrays), files, 0);
  ASSERT_TRUE(lost);
  EXPECT_NE(lost->find("2 of the file list's 3 entries"), std::string::npos) << *lost;

  // Read whole, but without what the publisher listed for an entry.
  files = game_files(3);
  files[2].delta_index_url = "https://cdn.example.net/d.idx";
  files[2].delta_pack_url = "https://cdn.example.net/d.pack";
  auto bare = files;
  bare[1].sha256.clear();
  const auto no_digest = launcher_refusal(file_list_json(bare, {}, ListForm::Arrays), files, 0);
  ASSERT_TRUE(no_digest);
  EXPECT_NE(no_digest->find(files[1].name + " without its SHA-256"), std::string::npos) << *no_digest;
  bare = files;
  bare[2].delta_index_url.clear();
  const auto no_delta = launcher_refusal(file_list_json(bare, {}, ListForm::Arrays), files, 0);
  ASSERT_TRUE(no_delta);
  EXPECT_NE(no_delta->find(files[2].name + " without its delta files"), std::string::npos) << *no_delta;
}

}  // namespace
}  // namespace launcher::publish
