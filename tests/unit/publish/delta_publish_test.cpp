// The publisher's delta files: written for large files only, made from the earlier version's
// chunks plus a pack of the new ones, and kept while a list needs them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "delta/delta.h"
#include "publish/delta_files.h"
#include "publish/publisher.h"
#include "publish/verify.h"
#include "temp_dir.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The generator is seeded explicitly, so the same size and seed give the same bytes on every run,
// and different seeds give unrelated content. Each byte is the low eight bits of one 32-bit draw.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// big_ mirrors what Data/big.bin holds on disk, and the tests compare rebuilt bytes against it, so
// edits to that file go through change_big, which updates both. The other file is five bytes long
// and stays under the delta threshold.
class DeltaPublishTest : public testing::Test {
 protected:
  void SetUp() override {
    big_ = noise(3 * 1024 * 1024, 1);
    write_file(game() / "zarn.dylib", "small");
    write_file(game() / "Data/big.bin", big_);
  }
  fs::path game() const { return dir_ / "game"; }
  fs::path tree() const { return dir_ / "tree"; }
  fs::path delta_dir() const { return tree() / DELTA_DIR; }

  // A refused publish is recorded as a test failure and yields an empty summary, so the caller
  // runs on with zero counts. The default threshold of 1 MiB lies between the two files' sizes;
  // passing nullopt turns delta files off.
  PublishSummary publish(std::optional<uint64_t> min_size = 1024 * 1024) {
    PublishOptions options;
    options.game_dir = game();
    options.out_dir = tree();
    options.base_url = "http://127.0.0.1:8717/tenant";
    options.jobs = 2;
    options.delta_min_size = min_size;
    auto result = publish_tree(options);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : PublishSummary{};
  }

  // The "delta" member of a listed file, or null.
  nlohmann::json descriptor(const std::string& name) {
    // Entries are looked up by member name, so this needs the list in its object form. Null comes
    // back both for a listed file without delta files and for a name that is not listed at all.
    const auto list = nlohmann::json::parse(read_file(tree() / FILE_LIST_PATH));
    for (const auto& entry : list["zip_files"]) {
      if (entry["original_file"]["name"] == name) return entry["zip_file"].value("delta", nlohmann::json());
    }
    return nullptr;
  }

  // The descriptor holds a full address; its last part is the file's name in the delta folder. An
  // unreadable index fails the test and gives an empty one.
  delta::Index index_of(const nlohmann::json& d) {
    auto index = delta::read_index(read_file(delta_dir() / url_file_name(d["sig_url"])));
    EXPECT_TRUE(index);
    return index ? *index : delta::Index{};
  }

  // Overwrites 2000 bytes in place, so the file keeps its length as long as the whole patch lies
  // before its end; nearer the end, the replacement would make the file longer.
  void change_big(std::size_t at, unsigned seed) {
    const std::string patch = noise(2000, seed);
    big_.replace(at, patch.size(), patch);
    write_file(game() / "Data/big.bin", big_);
  }

  TempDir dir_;
  std::string big_;
};

TEST_F(DeltaPublishTest, LargeFilesGetAnIndexAndAPackThatRebuildThem) {
  const PublishSummary s = publish();
  EXPECT_EQ(s.delta_files, 1u);
  EXPECT_TRUE(descriptor("zarn.dylib").is_null());
  const auto d = descriptor("Data/big.bin");
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["mode"], "cdc-v1");
  EXPECT_EQ(d["data_offset"], delta::PACK_HEADER_SIZE);
  EXPECT_TRUE(d["sig_url"].get<std::string>().starts_with("http://127.0.0.1:8717/tenant/delta/"));

  // The pack's chunks, in index order, are the file; content-addressed names.
  const delta::Index index = index_of(d);
  const std::string pack = read_file(delta_dir() / url_file_name(d["pack_url"]));
  EXPECT_EQ(url_file_name(d["pack_url"]), to_hex(sha256(pack)) + ".pack");
  EXPECT_EQ(url_file_name(d["sig_url"]), to_hex(sha256(read_file(delta_dir() / url_file_name(d["sig_url"])))) + ".idx");
  // With a single pack, every chunk's offset refers to the same file, so the loop below need not
  // ask which pack a chunk lies in.
  ASSERT_EQ(index.packs.size(), 1u);
  std::string rebuilt;
  for (const auto& c : index.chunks) {
    // Offsets count from the end of the pack's header. The stored length selects the bytes in the
    // pack, while the length and hash describe the chunk once expanded.
    auto raw = delta::expand_chunk(std::string_view(pack).substr(delta::PACK_HEADER_SIZE + c.offset, c.stored_length),
                                   c.length, c.hash);
    ASSERT_TRUE(raw) << raw.error();
    rebuilt += *raw;
  }
  EXPECT_EQ(rebuilt, big_);

  // No delta files below the threshold, or when they are turned off.
  EXPECT_EQ(publish(4 * 1024 * 1024).delta_files, 0u);
  EXPECT_EQ(publish(std::nullopt).delta_files, 0u);
}

TEST_F(DeltaPublishTest, RepublishingWritesOnlyNewChunksAndKeepsWhatListsStillNeed) {
  publish();
  const auto first = descriptor("Data/big.bin");
  const std::string first_pack = url_file_name(first["pack_url"]);
  const std::string first_index = url_file_name(first["sig_url"]);

  // Unchanged: nothing is written again.
  PublishSummary same = publish();
  EXPECT_EQ(same.delta_built, 0u);
  EXPECT_EQ(same.delta_bytes_written, 0u);
  // File names carry the digest of their content, so equal descriptors also mean that the index
  // and the pack are the same.
  EXPECT_EQ(descriptor("Data/big.bin"), first);

  // Two small edits: a new pack of a few chunks, the rest from the first pack.
  change_big(500'000, 2);
  // The edits cover bytes 500,000 to 502,000 and 2,000,000 to 2,002,000, far enough apart to touch
  // separate chunks.
  change_big(2'000'000, 3);
  PublishSummary changed = publish();
  EXPECT_EQ(changed.delta_built, 1u);
  // An upper bound rather than an exact size, because the number of chunks an edit touches depends
  // on where the content happens to be cut.
  EXPECT_LT(changed.delta_bytes_written, 10u * delta::MAX_CHUNK);
  const auto second = descriptor("Data/big.bin");
  const delta::Index index = index_of(second);
  ASSERT_EQ(index.packs.size(), 2u);
  // The index names the newly written pack first and the older one it borrows chunks from second.
  EXPECT_EQ(to_hex(index.packs[0]) + ".pack", url_file_name(second["pack_url"]));
  EXPECT_EQ(to_hex(index.packs[1]) + ".pack", first_pack);
  EXPECT_TRUE(fs::exists(delta_dir() / first_index));  // the replaced list's index stays a round

  change_big(2'800'000, 4);
  PublishSummary third = publish();
  EXPECT_EQ(third.delta_built, 1u);
  // The list just replaced names the second index, so nothing needs the first one any longer.
  EXPECT_FALSE(fs::exists(delta_dir() / first_index));
  // Still read by the newest index, so still served.
  EXPECT_TRUE(fs::exists(delta_dir() / first_pack));
  EXPECT_GE(third.delta_stale_removed, 1u);
  std::size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(delta_dir())) temporaries += e.path().extension() == ".tmp";
  EXPECT_EQ(temporaries, 0u);
}

TEST_F(DeltaPublishTest, VerifyRebuildsTheFileFromItsDeltaAndNamesWhatIsBroken) {
  publish();
  const auto d = descriptor("Data/big.bin");
  const fs::path index = delta_dir() / url_file_name(d["sig_url"]);
  const fs::path pack = delta_dir() / url_file_name(d["pack_url"]);
  auto verify = [&] {
    VerifyOptions options;
    options.tree = tree();
    return verify_tree(options).problems;
  };
  EXPECT_EQ(verify(), std::vector<std::string>{});

  const std::string good_pack = read_file(pack);
  std::string bad_pack = good_pack;
  // Flipping one bit leaves the pack's size as it was, so the damage shows only in the content of
  // the one chunk holding that byte.
  bad_pack[bad_pack.size() / 2] ^= 1;
  write_file(pack, bad_pack);
  auto problems = verify();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("Data/big.bin: chunk "), std::string::npos) << problems[0];
  // The good pack goes back first, so the problems found next come from the index alone.
  write_file(pack, good_pack);

  const std::string good_index = read_file(index);
  // The extra byte changes the content's digest while the name still carries the old one.
  write_file(index, good_index + "x");
  problems = verify();
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("does not match the digest in its name"), std::string::npos) << problems[0];
  fs::remove(index);
  problems = verify();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("is missing"), std::string::npos) << problems[0];
}

}  // namespace
}  // namespace launcher::publish
