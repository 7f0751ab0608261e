#include "updater/follow_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "crypto/sha256.h"
#include "download_fixture.h"
#include "page_cache.h"
#include "platform/file.h"
#include "test_server.h"
#include "updater/extract.h"
#include "updater/relative_path.h"
#include "updater/staging.h"
#include "zip_builder.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::crc32_of;
using test::DownloadFixture;
using test::make_zip;
using test::read_file;
using test::Reply;
using test::SeenRequest;
using test::TestServer;
using test::ZipEntry;

constexpr const char* MAIN_NAME = "data/world.pak";

// Bytes that deflate to about half, so a package of a few MiB has many chunks of both kinds.
std::string letters(std::size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text(size, ' ');
  for (auto& c : text) c = static_cast<char>('a' + rng() % 16);
  return text;
}

const std::string& main_data() {
  static const std::string data = letters(6 * 1024 * 1024, 3);
  return data;
}

// The CRC-32 field of the first central directory record rewritten, the local header left alone.
std::string with_central_crc(std::string zip, uint32_t crc) {
  const std::string signature("PK\x01\x02", 4);
  const std::size_t at = zip.find(signature);
  for (int i = 0; i < 4; ++i) zip[at + 16 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return zip;
}
// The names of the first two central directory records (of equal length) swapped: the directory
// then calls the second local entry by the first one's name.
std::string with_central_names_swapped(std::string zip) {
  const std::string signature("PK\x01\x02", 4);
  const std::size_t first = zip.find(signature);
  const std::size_t length = static_cast<unsigned char>(zip[first + 28]);
  const std::size_t second = zip.find(signature, first + 46);
  for (std::size_t i = 0; i < length; ++i) std::swap(zip[first + 46 + i], zip[second + 46 + i]);
  return zip;
}
// The same for the first local header only.
std::string with_local_crc(std::string zip, uint32_t crc) {
  for (int i = 0; i < 4; ++i) zip[14 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return zip;
}

// What one download and extraction of a package left.
struct Outcome {
  bool followed = false;  // the follower offered its output
  bool adopted = false;   // and that very file became the listed file
  std::string error;      // empty on success
  std::vector<std::string> files;
  std::string main;
  int64_t extracted = 0;
  uint64_t extracted_bytes = 0;
  bool staging_file_left = false;
};

struct FollowedRun {
  DownloadFixture f;
  DownloadJob job;
  SegmentSettings segments;

  explicit FollowedRun(const std::string& url, std::size_t package_size) {
    job = f.job(url, static_cast<int64_t>(package_size));
    job.name = MAIN_NAME;
    job.relative_path = MAIN_NAME;
    job.job_dir = f.staging() / "job";
    job.file_size = static_cast<int64_t>(main_data().size());
    job.crc32 = crc32_of(main_data());
  }

  fs::path staged() const { return fs::path(job.part_path) += FOLLOW_SUFFIX; }

  // Downloads with or without a follower, then extracts, adopting what the follower offers.
  Outcome run(bool follow) {
    Outcome o;
    std::optional<FollowedEntry> followed;
    {
      auto follower = follow ? PartFollower::start(job, f.counters, f.stop.get_token()) : nullptr;
      if (follow && !follower) ADD_FAILURE() << "no follower for a large package";
      auto downloaded = download_package(job, f.client, f.counters, f.stop.get_token(),
                                         follower ? &follower->growth() : nullptr, segments);
      if (!downloaded) {
        o.error = "download failed";
        follower.reset();
        return finish(o);
      }
      if (follower) followed = follower->finish();
    }
    o.followed = followed.has_value();
    // A second name keeps the follower's file alive, so its inode cannot be reused by the file a
    // normal extraction creates.
    const fs::path witness = fs::path(job.part_path) += ".witness";
    std::optional<ino_t> staged_inode;
    if (struct stat st{};
        followed && ::link(staged().c_str(), witness.c_str()) == 0 && ::stat(witness.c_str(), &st) == 0) {
      staged_inode = st.st_ino;
    }
    auto result = extract_package(job, f.counters, f.stop.get_token(), "launcher", false, Sealing::Own,
                                  followed ? &*followed : nullptr);
    if (followed) discard_followed(*followed, job, f.counters);
    ::unlink(witness.c_str());
    if (result) {
      o.files = result->files;
      // A package of one file is sealed in its shard, one with companions keeps a job folder.
      const auto staged = job.staged_in_shard ? sealed_file_of(job.job_dir) : staged_file_path(job.job_dir, MAIN_NAME);
      o.main = read_file(staged);
      struct stat st {};
      o.adopted = staged_inode && ::stat(staged.c_str(), &st) == 0 && st.st_ino == *staged_inode;
    } else {
      o.error = std::get<FileError>(result.error().error.value).message;
    }
    return finish(o);
  }

 private:
  Outcome finish(Outcome& o) {
    o.extracted = job.extracted.load();
    o.extracted_bytes = f.counters.extracted_bytes.load();
    o.staging_file_left = fs::exists(staged());
    return o;
  }
};

Reply in_pieces(Reply reply) {
  reply.slow_chunk = 256 * 1024;
  reply.slow_delay = std::chrono::milliseconds(2);
  return reply;
}

void expect_same(const Outcome& followed, const Outcome& normal) {
  EXPECT_EQ(followed.error, normal.error);
  EXPECT_EQ(followed.files, normal.files);
  EXPECT_TRUE(followed.main == normal.main) << "the listed file differs from its normal extraction";
  EXPECT_EQ(followed.extracted, normal.extracted);
  EXPECT_EQ(followed.extracted_bytes, normal.extracted_bytes);
  EXPECT_FALSE(followed.staging_file_left);
}

TEST(FollowUnpack, EndsAsTheNormalExtractionAndIsAdoptedOnlyWhereTheDirectoryAgrees) {
  const std::string data = main_data();
  const std::string plain = make_zip({{MAIN_NAME, data}});
  const std::string central_at = std::string("PK\x01\x02", 4);
  const std::string other = letters(data.size(), 4);
  struct Case {
    const char* what;
    std::string package;
    bool followed;
    bool installs;
    bool crc_listed = true;
    const std::string* installed = nullptr;                 // the listed file's content when not `data`
    enum class Sha { None, Right, Wrong } sha = Sha::None;  // the SHA-256 the list gives
  } cases[] = {
      {"deflated", plain, true, true},
      {"stored", make_zip({{MAIN_NAME, data, std::nullopt, true}}), true, true},
      {"companions after the listed file", make_zip({{MAIN_NAME, data}, {"docs/", ""}, {"docs/readme.txt", "hi"}}),
       true, true},
      {"listed file not first", make_zip({{"readme.txt", "hi"}, {MAIN_NAME, data}}), false, true},
      {"central directory lies about the CRC", with_central_crc(plain, crc32_of(data) ^ 1), true, false},
      {"central directory lies about the CRC, none listed", with_central_crc(plain, crc32_of(data) ^ 1), true, false,
       false},
      {"central directory names another entry as the listed file",
       with_central_names_swapped(make_zip({{MAIN_NAME, data}, {"data/worle.pak", other}})), true, true, false, &other},
      {"local header lies about the CRC", with_local_crc(plain, crc32_of(data) ^ 1), false, true},
      {"cut in the listed file's data", plain.substr(0, plain.find(central_at) - 1000), false, false},
      {"cut before the central directory", plain.substr(0, plain.find(central_at)), true, false},
      {"SHA-256 listed", plain, true, true, true, nullptr, Case::Sha::Right},
      {"SHA-256 listed, stored", make_zip({{MAIN_NAME, data, std::nullopt, true}}), true, true, true, nullptr,
       Case::Sha::Right},
      {"listed SHA-256 differs", plain, false, false, true, nullptr, Case::Sha::Wrong},
      {"listed SHA-256 differs, no CRC listed", plain, false, false, false, nullptr, Case::Sha::Wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    server.serve("/p.zip", [&](const SeenRequest& r) { return in_pieces(test::range_reply(r, c.package)); });
    FollowedRun with(server.url("/p.zip"), c.package.size());
    FollowedRun without(server.url("/p.zip"), c.package.size());
    if (!c.crc_listed) with.job.crc32 = without.job.crc32 = std::nullopt;
    if (c.sha != Case::Sha::None) {
      Sha256Digest digest = sha256(data);
      if (c.sha == Case::Sha::Wrong) digest[31] ^= 1;
      with.job.sha256 = without.job.sha256 = digest;
    }
    const Outcome followed = with.run(true);
    const Outcome normal = without.run(false);
    EXPECT_EQ(followed.followed, c.followed);
    // Adopted wherever the directory agrees with the follower; the other cases took the normal way.
    EXPECT_EQ(followed.adopted, c.followed && c.installs && c.installed == nullptr);
    EXPECT_EQ(normal.error.empty(), c.installs) << normal.error;
    if (c.installs) {
      EXPECT_TRUE(normal.main == (c.installed ? *c.installed : data));
    }
    expect_same(followed, normal);
  }
}

TEST(FollowUnpack, FollowsAcrossResumesRestartsAndAPartFileOfAnEarlierRun) {
  const std::string data = main_data();
  const std::string package = make_zip({{MAIN_NAME, data}});
  const std::size_t half = package.size() / 2;
  enum class Resume { ByRange, WholeBodyAgain, EarlierRun };
  for (Resume resume : {Resume::ByRange, Resume::WholeBodyAgain, Resume::EarlierRun}) {
    SCOPED_TRACE(static_cast<int>(resume));
    TestServer server;
    std::atomic<int> calls{0};
    server.serve("/p.zip", [&](const SeenRequest& r) {
      const int call = calls.fetch_add(1);
      if (resume != Resume::EarlierRun && call == 0) {
        Reply cut = in_pieces(Reply::ok(package));
        cut.drop_after = half;
        return cut;
      }
      // A server that forgets ranges sends the whole package: the part file starts over.
      if (resume == Resume::WholeBodyAgain) return in_pieces(Reply::ok(package));
      return in_pieces(test::range_reply(r, package));
    });
    FollowedRun with(server.url("/p.zip"), package.size());
    if (resume == Resume::EarlierRun) with.f.leave_part(with.job, package.substr(0, half));
    const Outcome o = with.run(true);
    EXPECT_TRUE(o.followed);
    EXPECT_TRUE(o.adopted);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.main == data);
    EXPECT_EQ(o.files, std::vector<std::string>{MAIN_NAME});
    // Bytes inflated before a restart are not counted twice.
    EXPECT_EQ(o.extracted, static_cast<int64_t>(data.size()));
    EXPECT_EQ(o.extracted_bytes, data.size());
    EXPECT_FALSE(o.staging_file_left);
    EXPECT_FALSE(fs::exists(with.job.part_path));  // removed with the extraction
  }
}

TEST(FollowUnpack, FollowsAPackageInChunksOnlyAsFarAsItsFinishedRunFromTheStart) {
  const std::string data = main_data();
  const std::string package = make_zip({{MAIN_NAME, data}});
  TestServer server;
  server.serve("/p.zip", [&](const SeenRequest& r) {
    Reply reply = in_pieces(test::range_reply(r, package));
    // The chunks after the first are in before it: the follower must wait for the first.
    if (r.header("Range").value_or("").starts_with("bytes=0-")) {
      reply.slow_chunk = 32 * 1024;
      reply.slow_delay = std::chrono::milliseconds(40);
    }
    return reply;
  });
  FollowedRun with(server.url("/p.zip"), package.size());
  with.segments = SegmentSettings{1, 256 * 1024, 3};
  const Outcome o = with.run(true);
  EXPECT_TRUE(o.followed);
  EXPECT_TRUE(o.adopted);
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.main == data);
  EXPECT_EQ(o.extracted, static_cast<int64_t>(data.size()));
  EXPECT_GT(server.count("/p.zip"), 3u);
  EXPECT_FALSE(o.staging_file_left);
}

// A package fetched in chunks, large enough for several steps past the lag: the part file's bytes
// the follower has read and its own output leave the page cache once the disk has them, while
// both files keep every byte.
TEST(FollowUnpack, DropsWhatItReadAndWroteFromThePageCache) {
  constexpr uint64_t STEP = platform::WriteBehind::WRITE_BEHIND_STEP;
  constexpr uint64_t LAG = platform::WriteBehind::RECYCLE_LAG;
  constexpr uint64_t CUT = 65536;
  std::string data(LAG + 3 * STEP, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 65536) & 0xFF);
  const std::string package = make_zip({{MAIN_NAME, data, std::nullopt, true}});
  TestServer server;
  server.serve("/p.zip", [&](const SeenRequest& r) { return test::range_reply(r, package); });
  FollowedRun with(server.url("/p.zip"), package.size());
  if (test::held_in_memory(with.f.staging().parent_path())) GTEST_SKIP() << "tmpfs keeps every page in memory";
  with.job.file_size = static_cast<int64_t>(data.size());
  with.job.crc32 = crc32_of(data);
  with.segments = SegmentSettings{1, static_cast<int64_t>(STEP), 2};
  auto follower = PartFollower::start(with.job, with.f.counters, with.f.stop.get_token());
  ASSERT_TRUE(follower);
  ASSERT_TRUE(download_package(with.job, with.f.client, with.f.counters, with.f.stop.get_token(), &follower->growth(),
                               with.segments));
  auto followed = follower->finish();
  ASSERT_TRUE(followed);
  // Both files were last released less than a step before their read or written end.
  const fs::path part = with.job.part_path;
  for (const auto& [file, size] : {std::pair{part, package.size()}, {followed->staged, data.size()}}) {
    SCOPED_TRACE(file.filename().string());
    auto cached = test::cached_pages(file, 0, (size - 2 * STEP - LAG - CUT) / CUT * CUT);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->resident, 0u) << "of " << cached->pages << " pages read or written";
  }
  EXPECT_TRUE(read_file(part) == package);
  EXPECT_TRUE(read_file(followed->staged) == data);
  discard_followed(*followed, with.job, with.f.counters);
}

TEST(FollowUnpack, StopEndsTheFollowerAndDropsItsWork) {
  const std::string package = make_zip({{MAIN_NAME, main_data()}});
  TestServer server;
  server.serve("/p.zip", [&](const SeenRequest& r) {
    Reply reply = test::range_reply(r, package);
    reply.slow_chunk = 64 * 1024;
    reply.slow_delay = std::chrono::milliseconds(50);
    return reply;
  });
  FollowedRun s(server.url("/p.zip"), package.size());
  auto follower = PartFollower::start(s.job, s.f.counters, s.f.stop.get_token());
  ASSERT_TRUE(follower);
  std::thread stopper([&] {
    for (int i = 0; i < 2000 && s.job.extracted.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.f.stop.request_stop();
  });
  auto downloaded = download_package(s.job, s.f.client, s.f.counters, s.f.stop.get_token(), &follower->growth());
  stopper.join();
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().is_cancelled());
  follower.reset();
  EXPECT_EQ(s.job.extracted.load(), 0);
  EXPECT_EQ(s.f.counters.extracted_bytes.load(), 0u);
  EXPECT_FALSE(fs::exists(s.staged()));
  EXPECT_TRUE(fs::exists(s.job.part_path));  // kept for the next run
}

}  // namespace
}  // namespace launcher
