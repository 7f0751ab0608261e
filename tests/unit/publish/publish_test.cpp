/*
 * Publishes small game folders into a temporary tree and checks what ends up there: packages, file
 * list, signed statement, branding and clean-up. Most tests publish, change the game folder or the
 * tree, publish again and compare the two lists, since a publish takes the list already in the
 * tree as its previous one. Expected checksums are computed here with zlib and OpenSSL, and the
 * tree is mostly read back through the helpers of launcher_view.h. Where a publish must be
 * refused, a snapshot taken beforehand often shows that the served files did not change.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "launcher_view.h"
#include "publish/file_list.h"
#include "publish/publisher.h"
#include "publish/signing.h"
#include "signed_list/statement.h"
#include "signing.h"
#include "temp_dir.h"
#include "updater/file_list.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Has no trailing slash, because served_file adds its own. The fixture's publish() passes the
// address with one and other tests without, so both spellings have to lead to the same addresses.
const std::string BASE = "http://127.0.0.1:8717/tenant";

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

uint32_t zlib_crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Uses EXPECT rather than ASSERT because gtest's fatal checks work only in functions that return
// void. The 32 digest bytes become 64 lower-case digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Only the modification time is set; UTIME_OMIT leaves the access time alone. A failed ASSERT here
// ends this helper, not the test that called it.
void set_mtime(const fs::path& path, int64_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Keyed by relative path, so comparing two snapshots notices a file that was added, removed,
// rewritten with other content or merely given another time.
struct Snapshot {
  std::map<std::string, std::pair<std::string, int64_t>> files;  // relative path: content, mtime
  bool operator==(const Snapshot&) const = default;
};

// The buffer takes its size from the file first and is then filled by a single read, so nothing
// may be writing to the file meanwhile.
std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

Snapshot snapshot(const fs::path& root) {
  Snapshot s;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    const std::string relative = fs::relative(entry.path(), root).string();
    // A folder's own time moves when the publisher probes it for writing; what is served is the
    // files, so only their content and times count.
    const bool file = entry.is_regular_file();
    s.files[relative] = {file ? whole_file(entry.path()) : std::string("<folder>"),
                         file ? static_cast<int64_t>(st.st_mtime) : 0};
  }
  return s;
}

// files_ is the expected content by listed name. Tests that edit the game folder do not always
// update it, so after such an edit it describes the first publish and serves to work out what the
// removed or replaced files were.
class PublishTest : public testing::Test {
 protected:
  void SetUp() override {
    // The contents cover the awkward cases: well compressible and random data, an empty file, a
    // file of over 2 MiB that gets delta files, and a name with a space and letters outside ASCII.
    // Without tiledata.mul or zarn.dylib a publish gives a warning.
    files_ = {
        {"tiledata.mul", std::string(70000, 't')},
        {"zarn.dylib", noise(4096, 1)},
        {"Data/big.bin", noise(2 * 1024 * 1024 + 77, 2)},
        {"Data/maps/area0.dat", std::string(300000, 'm') + noise(1000, 3)},
        {"Data/empty.idx", ""},
        {"Müzik/şarkı 1.ogg", noise(5000, 4)},
    };
    for (const auto& [name, bytes] : files_) write_file(game() / name, bytes);
  }

  fs::path game() const { return dir_ / "game"; }
  fs::path tree() const { return dir_ / "tree"; }

  // The result is handed back unchecked, so tests can expect a refusal as well as a success.
  // Publishing repeatedly goes to the same tree, which is what makes the second publish of a test
  // an update.
  Result<PublishSummary, std::string> publish(std::optional<LauncherRelease> launcher = std::nullopt,
                                              std::optional<fs::path> branding = std::nullopt) {
    PublishOptions options;
    options.game_dir = game();
    options.out_dir = tree();
    options.base_url = BASE + "/";
    options.launcher = std::move(launcher);
    options.branding = std::move(branding);
    options.jobs = 3;
    options.compact_list_above = compact_list_above_;
    return publish_tree(options);
  }

  // An unreadable list fails the test and gives an empty map. A name listed twice would be kept
  // once, so tests compare the map's size with the number of files.
  std::map<std::string, test::LauncherListEntry> listed() {
    std::map<std::string, test::LauncherListEntry> by_name;
    auto entries = test::read_list_as_launcher(read_file(tree() / FILE_LIST_PATH));
    if (entries) {
      for (auto& e : *entries) by_name.emplace(e.name, e);
    }
    return by_name;
  }

  TempDir dir_;
  std::map<std::string, std::string> files_;
  uint64_t compact_list_above_ = COMPACT_LIST_ABOVE_DEFAULT;
};

TEST_F(PublishTest, EveryListedPackageUnpacksToItsFileAsAnnounced) {
  PublishOptions options;
  options.game_dir = game();
  options.out_dir = tree();
  options.base_url = BASE;
  std::vector<PublishProgress> seen;
  auto result = publish_tree(options, [&](const PublishProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files, files_.size());
  // With no earlier list to go by, the first publish builds a package for every file.
  EXPECT_EQ(result->rebuilt.size(), files_.size());
  ASSERT_FALSE(seen.empty());
  // The last report must account for every file and byte; reports before it are not checked.
  EXPECT_EQ(seen.back().files_done, files_.size());
  EXPECT_EQ(seen.back().bytes_done, seen.back().bytes_total);

  const auto entries = listed();
  ASSERT_EQ(entries.size(), files_.size());
  std::set<std::string> folded_keys;
  for (const auto& [name, bytes] : files_) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(entries.contains(name));
    const auto& e = entries.at(name);
    EXPECT_EQ(e.file_size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(e.crc32, zlib_crc(bytes));
    EXPECT_EQ(e.sha256, sha256_hex(bytes));
    struct stat st;
    ASSERT_EQ(::stat((game() / name).c_str(), &st), 0);
    EXPECT_EQ(e.last_modified, static_cast<int64_t>(st.st_mtime));
    EXPECT_EQ(e.url.find('?'), std::string::npos) << "the launcher appends its version query";
    // The package file is named after the key, so two entries sharing one would also share, and
    // overwrite, a package.
    EXPECT_TRUE(folded_keys.insert(e.key).second);

    const auto package = test::served_file(tree(), BASE, e.url);
    ASSERT_TRUE(package) << e.url;
    EXPECT_EQ(package->filename().string(), e.key + ".zip");
    EXPECT_EQ(fs::file_size(*package), static_cast<uint64_t>(e.package_size));
    const auto zip = test::read_zip(*package);
    ASSERT_TRUE(zip) << "libzip cannot read " << package->string();
    ASSERT_EQ(zip->size(), 1u);
    const auto& entry = zip->front();
    EXPECT_EQ(entry.name, name);
    EXPECT_EQ(entry.crc32, *e.crc32);
    EXPECT_EQ(entry.size, bytes.size());
    EXPECT_TRUE(entry.deflated);
    // Compared inside EXPECT_TRUE so that a mismatch prints one line instead of megabytes of
    // binary data.
    EXPECT_TRUE(entry.bytes == bytes) << "the unpacked bytes differ";
  }
  // Documents are renamed into place; nothing staged is left beside them.
  EXPECT_FALSE(fs::exists(tree() / (std::string(FILE_LIST_PATH) + ".tmp")));
}

TEST_F(PublishTest, ACompactListServesLaunchersAndTheNextPublishAlike) {
  compact_list_above_ = 0;  // every list is long enough for the compact form
  auto first = publish();
  ASSERT_TRUE(first) << first.error();
  const std::string text = read_file(tree() / FILE_LIST_PATH);
  // The first entry opens with two brackets: one for the entry's own array and one for the
  // zip_file record inside it.
  EXPECT_TRUE(text.starts_with("{\"zip_files\":[\n[[")) << text.substr(0, 80);
  const auto before = listed();
  ASSERT_EQ(before.size(), files_.size());
  for (const auto& [name, e] : before) {
    EXPECT_TRUE(test::served_file(tree(), BASE, e.url)) << name;
    EXPECT_EQ(e.sha256, sha256_hex(files_.at(name))) << name;
  }
  // The large file's delta files are named in the compact form too.
  const auto delta_of_big = [&] {
    auto jobs = launcher::read_file_list_jobs(read_file(tree() / FILE_LIST_PATH));
    EXPECT_TRUE(jobs);
    std::optional<DeltaSource> delta;
    // The conditional yields a vector by value, which lives until the loop ends. If the list could
    // not be read the vector is empty and the result stays unset.
    for (const auto& job : jobs ? *jobs : std::vector<DownloadJob>{}) {
      if (job.name == "Data/big.bin") delta = job.delta;
    }
    return delta;
  };
  const auto first_delta = delta_of_big();
  // Without this check, two missing descriptors would compare equal at the end of the test.
  ASSERT_TRUE(first_delta);

  // Read back as the previous list: nothing is rebuilt and every entry stays as it was.
  auto second = publish();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->rebuilt.empty());
  EXPECT_EQ(second->kept, files_.size());
  const auto after = listed();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, e] : after) {
    EXPECT_EQ(e.version, before.at(name).version) << name;
    EXPECT_EQ(e.last_modified, before.at(name).last_modified) << name;
    EXPECT_EQ(e.sha256, before.at(name).sha256) << name;
  }
  EXPECT_EQ(delta_of_big(), first_delta);
}

TEST_F(PublishTest, RepublishingRebuildsOnlyWhatChanged) {
  ASSERT_TRUE(publish());
  const auto before = listed();
  // Dereferences the mapping without a check, so it is meant only for entries whose address lies
  // below BASE.
  auto package_of = [&](const test::LauncherListEntry& e) { return *test::served_file(tree(), BASE, e.url); };
  std::map<std::string, int64_t> package_mtimes;
  for (const auto& [name, e] : before) {
    set_mtime(package_of(e), 1000);  // a package that is rewritten gets a fresh time
    package_mtimes[name] = 1000;
  }

  // Same size and time, other content: only the CRC shows it.
  const fs::path changed = game() / "Data/maps/area0.dat";
  // The time is read before the file is rewritten, so that it can be put back afterwards.
  struct stat st;
  ASSERT_EQ(::stat(changed.c_str(), &st), 0);
  std::string content = files_["Data/maps/area0.dat"];
  // Replaces one of the leading 'm' bytes, which keeps the length at 301,000 bytes.
  content[10] = 'X';
  write_file(changed, content);
  set_mtime(changed, st.st_mtime);
  // Touched only: the package and the listed time stay, so launchers do not fetch it again.
  set_mtime(game() / "tiledata.mul", 1700000000);
  write_file(game() / "Data/new.txt", "new file");
  fs::remove(game() / "zarn.dylib");

  auto second = publish();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->rebuilt, (std::vector<std::string>{"Data/maps/area0.dat", "Data/new.txt"}));
  // Of the six original files one is gone and one has changed, which leaves four. With the rebuilt
  // file and the new one the list has six entries again.
  EXPECT_EQ(second->kept, 4u);
  const auto after = listed();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_FALSE(after.contains("zarn.dylib"));
  for (const auto& [name, e] : after) {
    SCOPED_TRACE(name);
    if (name == "Data/maps/area0.dat" || name == "Data/new.txt") {
      // The new file has no earlier entry to compare with.
      if (before.contains(name)) {
        EXPECT_NE(e.version, before.at(name).version);
      }
      // The earlier packages were all set to 1000 seconds after 1970, so a recent time means that
      // the package was written by this publish.
      EXPECT_GT(fs::last_write_time(package_of(e)), fs::file_time_type::clock::now() - std::chrono::hours(1));
      continue;
    }
    EXPECT_EQ(e.version, before.at(name).version);
    EXPECT_EQ(e.url, before.at(name).url);
    struct stat package_st;
    ASSERT_EQ(::stat(package_of(e).c_str(), &package_st), 0);
    EXPECT_EQ(package_st.st_mtime, 1000) << "an unchanged package was rewritten";
  }
  EXPECT_EQ(after.at("tiledata.mul").last_modified, before.at("tiledata.mul").last_modified);
  // Only tiledata.mul had a newer time with unchanged content, so it alone counts as having kept
  // its listed time.
  EXPECT_EQ(second->times_kept, 1u);
  EXPECT_EQ(test::read_zip(package_of(after.at("Data/maps/area0.dat")))->front().bytes, content);
  // Size and time alone do not keep a digest: the changed file has the digest of its new content.
  EXPECT_EQ(after.at("Data/maps/area0.dat").sha256, sha256_hex(content));
  EXPECT_EQ(after.at("tiledata.mul").sha256, before.at("tiledata.mul").sha256);

  // The replaced list's packages stay one round for launchers that fetched it just before.
  EXPECT_TRUE(fs::exists(package_of(before.at("zarn.dylib"))));
  EXPECT_TRUE(fs::exists(package_of(before.at("Data/maps/area0.dat"))));
  auto third = publish();
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->rebuilt.empty());
  // These are the packages of the deleted file and of the changed file's old version. The second
  // list names neither, so once it is the previous list they are no longer held.
  EXPECT_EQ(third->stale_removed, 2u);
  EXPECT_FALSE(fs::exists(package_of(before.at("zarn.dylib"))));
  EXPECT_FALSE(fs::exists(package_of(before.at("Data/maps/area0.dat"))));
  EXPECT_TRUE(fs::exists(package_of(after.at("Data/maps/area0.dat"))));
}

TEST_F(PublishTest, ASignedPublishStatesItsListWithAVersionThatOnlyGrows) {
  // Writes the pair under the base name "list"; the publisher is given list.key, and the returned
  // key is what the statement's signature is checked against.
  auto key = write_key_pair(dir_ / "list");
  ASSERT_TRUE(key) << key.error();
  // Every call signs with the same key. An empty output path stands for the usual tree, so calls
  // without one follow each other there, each continuing from the statement the last one left.
  auto signed_publish = [&](std::optional<fs::path> previous_list = std::nullopt, fs::path out = {},
                            unsigned valid_days = 30) {
    PublishOptions options;
    options.game_dir = game();
    options.out_dir = out.empty() ? tree() : out;
    options.base_url = BASE;
    options.signing_key = dir_ / "list.key";
    options.valid_days = valid_days;
    options.previous_list = std::move(previous_list);
    return publish_tree(options);
  };
  auto statement_of = [](const fs::path& t) { return read_list_statement(read_file(t / LIST_STATEMENT_FILE)).value(); };
  // Taken before the first publish, so it is a lower bound for a version that comes from the clock
  // in seconds.
  const auto started =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto first = signed_publish();
  ASSERT_TRUE(first) << first.error();
  const ListStatement one = statement_of(tree());
  EXPECT_EQ(one.sha256_hex, test::sha256_hex(read_file(tree() / FILE_LIST_PATH)));
  EXPECT_TRUE(list_statement_signature_valid(one, *key));
  EXPECT_GE(one.version, static_cast<uint64_t>(started));
  // The subtraction works because a first statement has no predecessor, so its version is the time
  // of publishing; 30 days are 2,592,000 seconds.
  EXPECT_EQ(one.expires - one.version, 30u * 24 * 60 * 60) << "valid for 30 days from now";
  EXPECT_EQ(first->list_version, one.version);

  // Within the same second, and after the clock went back, the next one is still newer.
  ListStatement ahead = one;
  // Puts a version 1000 seconds ahead into the tree, as if the clock had since been set back.
  ahead.version = one.version + 1000;
  write_file(tree() / LIST_STATEMENT_FILE, list_statement_document(ahead));
  ASSERT_TRUE(signed_publish(std::nullopt, {}, 2));
  const ListStatement two = statement_of(tree());
  // The clock is behind the stored version, so the new one is the stored version plus one: 1000 +
  // 1 above the first.
  EXPECT_EQ(two.version, one.version + 1001);
  // Expiry is counted from the clock and not from the version, which now runs ahead of it. Two
  // days are 172,800 seconds, with 60 more allowed for the test's own running time.
  EXPECT_LE(two.expires - static_cast<uint64_t>(started), 2u * 24 * 60 * 60 + 60);

  // A fresh tree published from the live list goes on from the live statement.
  ASSERT_TRUE(signed_publish(tree() / FILE_LIST_PATH, dir_ / "fresh"));
  // The new folder has no statement of its own; the version comes from the one in the tree that
  // holds the previous list, plus one.
  EXPECT_EQ(statement_of(dir_ / "fresh").version, two.version + 1);

  auto out_of_range = signed_publish(std::nullopt, {}, 0);
  ASSERT_FALSE(out_of_range);
  EXPECT_NE(out_of_range.error().find("--valid-days"), std::string::npos);

  // Unsigned again: the old statement cannot match the new list and goes, with a warning.
  auto unsigned_publish = publish();
  ASSERT_TRUE(unsigned_publish) << unsigned_publish.error();
  EXPECT_FALSE(fs::exists(tree() / LIST_STATEMENT_FILE));
  EXPECT_TRUE(std::any_of(unsigned_publish->warnings.begin(), unsigned_publish->warnings.end(),
                          [](const std::string& w) { return w.find("--signing-key") != std::string::npos; }))
      << testing::PrintToString(unsigned_publish->warnings);
}

TEST_F(PublishTest, FilesTakenOutOfTheGameAreListedAsRemovedUntilTheyComeBack) {
  ASSERT_TRUE(publish());
  // Reads the list anew on each call, so it reflects the latest publish.
  auto removed = [&] { return read_removed_entries(read_file(tree() / FILE_LIST_PATH)); };
  EXPECT_TRUE(removed().empty());
  // With nothing removed the member is left out altogether, not written as an empty array.
  EXPECT_EQ(nlohmann::json::parse(read_file(tree() / FILE_LIST_PATH)).count("removed"), 0u);

  fs::remove(game() / "Data" / "big.bin");
  auto second = publish();
  ASSERT_TRUE(second) << second.error();
  // A removed entry carries the checksum and size of the content last published under that name,
  // taken here from files_, which still holds it.
  const RemovedEntry big{"Data/big.bin", zlib_crc(files_["Data/big.bin"]), files_["Data/big.bin"].size()};
  EXPECT_EQ(removed(), std::vector<RemovedEntry>{big});
  EXPECT_EQ(listed().size(), files_.size() - 1) << "the launcher's reading of the list is unchanged";

  // Still removed a publish later, for players who skipped one; another removal joins it.
  fs::remove(game() / "zarn.dylib");
  ASSERT_TRUE(publish());
  const RemovedEntry zarn{"zarn.dylib", zlib_crc(files_["zarn.dylib"]), files_["zarn.dylib"].size()};
  EXPECT_EQ(removed(), (std::vector<RemovedEntry>{big, zarn}));

  // The name alone decides: the file is back with other content, and its removed entry goes while
  // the other one stays.
  write_file(game() / "Data" / "big.bin", "back, and different");
  ASSERT_TRUE(publish());
  EXPECT_EQ(removed(), std::vector<RemovedEntry>{zarn});
}

TEST_F(PublishTest, RefusedInputLeavesTheServedTreeAsItWas) {
  ASSERT_TRUE(publish());
  const Snapshot served = snapshot(tree());

  struct Case {
    const char* what;
    // Receives a copy of the game folder to spoil, never the fixture's own folder.
    std::function<void(const fs::path& game)> spoil;
    // Part of the expected error. An empty string marks a case that cannot be produced under the
    // current user and is skipped.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"drive-like folder", [](const fs::path& g) { write_file(g / "C:" / "x", "x"); },
       "C:/x: the launcher would refuse"},
      {"staging folder", [](const fs::path& g) { write_file(g / "_update" / "x", "x"); },
       "_update/x: the launcher would refuse"},
      {"staging folder in other case", [](const fs::path& g) { write_file(g / "_Update" / "x", "x"); }, "_Update/x"},
      {"backslash", [](const fs::path& g) { write_file(g / "a\\b", "x"); }, "a\\b: the launcher would refuse"},
      {"case duplicates", [](const fs::path& g) { write_file(g / "data" / "BIG.BIN", "x"); },
       "Data/big.bin and data/BIG.BIN"},
      {"dangling link", [](const fs::path& g) { fs::create_symlink("nowhere", g / "gone.dat"); },
       "gone.dat: cannot be read"},
      {"link to a folder", [](const fs::path& g) { fs::create_directory_symlink("Data", g / "Alias"); },
       "Alias: is a link"},
      {"link to a file outside",
       [](const fs::path& g) {
         // The copy lies directly in the temporary folder, so its parent is outside the game
         // folder but still removed with the test.
         write_file(g.parent_path() / "outside.txt", "machine secret");
         fs::create_symlink(g.parent_path() / "outside.txt", g / "Data" / "passwd");
       },
       "Data/passwd: is a link to"},
      {"relative link leading outside",
       [](const fs::path& g) {
         write_file(g.parent_path() / "outside.txt", "machine secret");
         // A relative link is resolved from the folder it lies in: from Data, one step up is the
         // game folder and two steps up is the folder around it.
         fs::create_symlink("../../outside.txt", g / "Data" / "up.txt");
       },
       "outside the game folder"},
      {"unreadable file",
       [](const fs::path& g) {
         write_file(g / "secret.bin", "x");
         // With no permissions left, opening the file fails for an ordinary user, but not for
         // root.
         fs::permissions(g / "secret.bin", fs::perms::none);
       },
       ::geteuid() == 0 ? "" : "secret.bin: cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.message.empty()) continue;  // root reads any file
    // Each case gets a folder of its own, named after the case, so one fault cannot show up in the
    // next case.
    const fs::path spoiled = dir_ / c.what;
    fs::copy(game(), spoiled, fs::copy_options::recursive);
    c.spoil(spoiled);
    PublishOptions options;
    options.game_dir = spoiled;
    options.out_dir = tree();
    options.base_url = BASE;
    auto result = publish_tree(options);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
    // Every case publishes into the same tree, so this comparison also covers what the cases
    // before it might have left.
    EXPECT_TRUE(snapshot(tree()) == served) << "the tree was touched";
    fs::permissions(spoiled, fs::perms::owner_all, fs::perm_options::add);
  }
}

TEST_F(PublishTest, ALinkInsideTheGameFolderIsPublishedAsTheFileItLeadsTo) {
  // This target is relative and so starts from Data; the next one is absolute. Both end inside the
  // game folder.
  fs::create_symlink("maps/area0.dat", game() / "Data" / "alias.dat");
  fs::create_symlink(game() / "tiledata.mul", game() / "Data" / "tiles.mul");
  auto result = publish();
  ASSERT_TRUE(result) << result.error();
  const auto entries = listed();
  for (const auto& [link, target] :
       {std::pair{"Data/alias.dat", "Data/maps/area0.dat"}, std::pair{"Data/tiles.mul", "tiledata.mul"}}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(entries.contains(link));
    const auto zip = test::read_zip(*test::served_file(tree(), BASE, entries.at(link).url));
    ASSERT_TRUE(zip);
    // The entry in the archive bears the link's name and not the target's, so it unpacks where the
    // list says.
    EXPECT_EQ(zip->front().name, link);
    EXPECT_TRUE(zip->front().bytes == files_.at(target));
    EXPECT_EQ(entries.at(link).crc32, zlib_crc(files_.at(target)));
  }
}

TEST_F(PublishTest, TemporaryFilesOfAKilledPublishAreRemovedByTheNextOne) {
  // A game file whose name looks temporary is published like any other.
  files_["notes.tmp"] = "kept";
  write_file(game() / "notes.tmp", "kept");
  ASSERT_TRUE(publish());
  // The names cover staged packages with and without a random ending, a staged list, a staged
  // launcher archive, and write probes both at the top of the tree and deep inside it.
  const std::vector<std::string> leftovers = {
      "packages/tiledata.mul.0123abcd.zip.tmp",  "packages/tiledata.mul.0123abcd.zip.tmp.Ab12Cd",
      std::string(FILE_LIST_PATH) + ".tmp",      "api/bootstrap/.publish-probe-x1Y2z3",
      "launcher/client-3.1.4-ab.zip.tmp.QwErTy", ".publish-probe-000000"};
  for (const std::string& name : leftovers) write_file(tree() / name, "partial");
  // Matches none of the temporary forms, so it has to survive although it lies among the packages
  // and no list names it.
  write_file(tree() / "packages" / "readme.txt", "the tenant's own");

  auto second = publish();
  ASSERT_TRUE(second) << second.error();
  // The exact count shows that nothing else was taken for a leftover.
  EXPECT_EQ(second->leftovers_removed, leftovers.size());
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(tree() / name)) << name;
  EXPECT_TRUE(fs::exists(tree() / "packages" / "readme.txt"));
  const auto entries = listed();
  ASSERT_TRUE(entries.contains("notes.tmp"));
  const auto package = test::served_file(tree(), BASE, entries.at("notes.tmp").url);
  ASSERT_TRUE(package && fs::exists(*package));
  EXPECT_EQ(test::read_zip(*package)->front().bytes, "kept");
}

TEST_F(PublishTest, AGameWithoutItsCriticalFilesIsPublishedWithAWarning) {
  auto warned = [](const PublishSummary& s, const std::string& text) {
    return std::any_of(s.warnings.begin(), s.warnings.end(),
                       [&](const std::string& w) { return w.find(text) != std::string::npos; });
  };
  auto complete = publish();
  ASSERT_TRUE(complete) << complete.error();
  // Without this check, the tests for the warning below could pass on a publisher that always
  // warns.
  EXPECT_FALSE(warned(*complete, "refuses to start"));

  fs::remove(game() / "tiledata.mul");
  auto one = publish();
  ASSERT_TRUE(one) << one.error();
  // The semicolon ends the list of names, so the match also shows that no second file is named.
  EXPECT_TRUE(warned(*one, "has no tiledata.mul;"));

  fs::remove(game() / "zarn.dylib");
  auto both = publish();
  ASSERT_TRUE(both) << both.error();
  // Both files are named in one warning, in an order that does not follow the order in which they
  // were deleted.
  EXPECT_TRUE(warned(*both, "has no zarn.dylib, tiledata.mul;"));
}

TEST_F(PublishTest, MissingInputsAreNamedAsMissing) {
  auto branding = publish(std::nullopt, dir_ / "nowhere" / "branding.json");
  ASSERT_FALSE(branding);
  EXPECT_EQ(branding.error(), "the branding file " + (dir_ / "nowhere" / "branding.json").string() + " does not exist");

  // The logo's path is relative to the folder of the branding file, where no such picture exists.
  write_file(dir_ / "brand" / "branding.json", R"({"name": "Tessaly", "logo": "logo.png"})");
  auto logo = publish(std::nullopt, dir_ / "brand" / "branding.json");
  ASSERT_FALSE(logo);
  EXPECT_NE(logo.error().find("logo.png does not exist"), std::string::npos) << logo.error();

  PublishOptions options;
  options.game_dir = game();
  options.out_dir = tree();
  options.base_url = BASE;
  options.previous_list = dir_ / "nowhere" / "filelist";
  auto previous = publish_tree(options);
  ASSERT_FALSE(previous);
  EXPECT_NE(previous.error().find("the previous list"), std::string::npos) << previous.error();
  // All three refusals came before the output folder was created, so there is still no tree.
  EXPECT_FALSE(fs::exists(tree()));
}

TEST_F(PublishTest, AnUnwritableOutputStopsBeforeAnythingIsWritten) {
  write_file(dir_ / "plain-file", "not a folder");
  PublishOptions options;
  options.game_dir = game();
  options.base_url = BASE;
  // The output is once the plain file itself and once a folder that would have to be created
  // beneath it; neither can work.
  for (const fs::path& out : {dir_ / "plain-file", dir_ / "plain-file" / "tree"}) {
    options.out_dir = out;
    auto result = publish_tree(options);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("cannot be written"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(dir_ / "plain-file"), "not a folder");
  }
  // Permission bits do not stop root, so this part would prove nothing there.
  if (::geteuid() != 0) {
    ASSERT_TRUE(publish());
    const Snapshot served = snapshot(tree());
    fs::permissions(tree() / PACKAGES_DIR, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // A new file forces a package to be written, which the packages folder now refuses.
    write_file(game() / "another.bin", "x");
    auto result = publish();
    ASSERT_FALSE(result);
    // Writing is allowed again before the comparison. The snapshot does not record permissions, so
    // this change cannot make it differ.
    fs::permissions(tree() / PACKAGES_DIR, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(snapshot(tree()) == served);
  }
  // A tree inside the game folder would itself be picked up as game files by the next publish.
  options.out_dir = game() / "tree";
  auto inside = publish_tree(options);
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().find("inside the game folder"), std::string::npos);
}

TEST_F(PublishTest, BrandingBecomesTheBootstrapDocumentWithItsLogoServed) {
  // The eight bytes of the PNG signature followed by noise. That is enough for the logo to be
  // accepted, although no picture could be decoded from it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + noise(100, 9);
  write_file(dir_ / "brand" / "logo.png", png);
  write_file(dir_ / "brand" / "branding.json",
             R"json({"name": "Tessaly", "title": "Tessaly Güncelleyici", "logo": "logo.png",
                 "colors": {"primary": "#E3E3E3", "secondary": "rgb(128, 144, 162)", "accent": "#5a6a78"}})json");
  auto result = publish(std::nullopt, dir_ / "brand" / "branding.json");
  ASSERT_TRUE(result) << result.error();
  const auto doc = nlohmann::json::parse(read_file(tree() / BOOTSTRAP_PATH));
  EXPECT_EQ(doc["server"]["name"], "Tessaly");
  EXPECT_EQ(doc["bootstrap"]["title"], "Tessaly Güncelleyici");
  EXPECT_EQ(doc["bootstrap"]["colors"]["primary"], "#E3E3E3");
  EXPECT_EQ(doc["bootstrap"]["colors"]["secondary"], "rgb(128, 144, 162)");
  EXPECT_EQ(doc["bootstrap"]["colors"]["accent"], "#5a6a78");
  // The document gives the logo's full address; mapping it back shows that it lies below the base
  // address and that the picture was copied into the tree.
  const auto logo = test::served_file(tree(), BASE, doc["bootstrap"]["logo"].get<std::string>());
  ASSERT_TRUE(logo);
  EXPECT_EQ(read_file(*logo), png);

  const Snapshot served = snapshot(tree());
  // In turn: a colour in a form that is not accepted, an unknown member, a logo that does not
  // exist, a logo that exists but is not a picture, and a name of the wrong type.
  for (const char* bad : {R"({"colors": {"primary": "red"}})", R"({"colours": {}})", R"({"logo": "missing.png"})",
                          R"({"logo": "branding.json"})", R"({"name": 5})"}) {
    SCOPED_TRACE(bad);
    write_file(dir_ / "brand" / "branding.json", bad);
    auto refused = publish(std::nullopt, dir_ / "brand" / "branding.json");
    EXPECT_FALSE(refused);
    EXPECT_TRUE(snapshot(tree()) == served);
  }
}

TEST_F(PublishTest, ADocumentThatCannotBeStagedLeavesTheServedDocumentsAndNoStagedFiles) {
  write_file(dir_ / "brand" / "branding.json", R"({"name": "Tessaly", "title": "Before"})");
  ASSERT_TRUE(publish(std::nullopt, dir_ / "brand" / "branding.json"));
  const std::string bootstrap = read_file(tree() / BOOTSTRAP_PATH);
  const std::string list = read_file(tree() / FILE_LIST_PATH);

  // The list is staged last, after the bootstrap document; a folder holds its staging name.
  const fs::path blocker = tree() / (std::string(FILE_LIST_PATH) + ".tmp");
  // Writing a file below the staging name turns that name into a folder that is not empty, so
  // creating the staged list there must fail.
  write_file(blocker / "x", "x");
  write_file(dir_ / "brand" / "branding.json", R"({"name": "Tessaly", "title": "After"})");
  auto result = publish(std::nullopt, dir_ / "brand" / "branding.json");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("cannot create"), std::string::npos) << result.error();
  // The title differs between the two publishes, so the old text shows that the staged bootstrap
  // document was not moved into place.
  EXPECT_EQ(read_file(tree() / BOOTSTRAP_PATH), bootstrap);
  EXPECT_EQ(read_file(tree() / FILE_LIST_PATH), list);
  // The bootstrap document had already been staged when the list failed, so its temporary file has
  // to be cleared by the same publish.
  EXPECT_FALSE(fs::exists(tree() / (std::string(BOOTSTRAP_PATH) + ".tmp")));
}

}  // namespace
}  // namespace launcher::publish
