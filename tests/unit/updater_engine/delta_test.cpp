// Delta updates through the pools: the chunks an old copy lacks come as ranges of the pack, and
// every way the delta can fail ends with the full package.

#include "delta/delta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "engine_harness.h"
#include "updater/delta_update.h"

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
using Kind = EngineOutcome::Kind;

constexpr const char* FALLBACK_PREFIX = "a.dat: fark güncellemesi kullanılamadı";

// An index and one pack for `data`, as the publisher lays them out.
struct DeltaFilesForTest {
  std::string index;
  std::string pack;
  std::string pack_name;
  std::vector<delta::IndexChunk> chunks;
};

DeltaFilesForTest make_delta(const std::string& data) {
  DeltaFilesForTest out;
  delta::Index index;
  index.file_size = data.size();
  out.pack = delta::pack_header();
  std::map<delta::Digest, delta::IndexChunk> seen;
  delta::Chunker chunker([&](const delta::ChunkCut& c, std::string_view bytes) {
    auto [it, fresh] = seen.try_emplace(c.hash, delta::IndexChunk{c.hash, c.length, 0, 0, 0});
    if (fresh) {
      auto stored = delta::compress_chunk(bytes, 3);
      it->second.stored_length = static_cast<uint32_t>(stored->size());
      it->second.offset = out.pack.size() - delta::PACK_HEADER_SIZE;
      out.pack += *stored;
    }
    index.chunks.push_back(it->second);
  });
  chunker.feed(data);
  chunker.finish();
  const delta::Digest pack_digest = sha256(out.pack);
  index.packs = {pack_digest};
  out.pack_name = to_hex(pack_digest) + ".pack";
  out.index = delta::write_index(index);
  out.chunks = index.chunks;
  return out;
}

// A 3 MiB file of which three scattered places changed since the installed copy.
struct DeltaCase {
  std::string old_data = noise(3 * 1024 * 1024, 7);
  std::string new_data;
  DeltaFilesForTest files;
  EngineHarness h;
  std::string package;

  // `edited` false: the listed file is the installed one, only its time differs. `listed`, when
  // given, is what the list and the package hold instead of what the index describes.
  explicit DeltaCase(bool edited = true, std::optional<std::string> listed = std::nullopt)
      : DeltaCase(
            [edited](std::string data) {
              if (edited) {
                for (std::size_t at : {100'000u, 1'500'000u, 2'900'000u}) {
                  for (std::size_t i = 0; i < 300; ++i) data[at + i] = static_cast<char>(data[at + i] ^ 0x5a);
                }
              }
              return data;
            },
            std::move(listed)) {}
  // The new version as `edit` makes it from the installed one.
  explicit DeltaCase(const std::function<std::string(std::string)>& edit,
                     std::optional<std::string> listed = std::nullopt) {
    new_data = edit(old_data);
    files = make_delta(new_data);
    if (listed) new_data = *listed;
    write_file(h.game.path() / "a.dat", old_data);
    package = h.add_package(PackageSpec{"a.dat", new_data});
    h.jobs[0].delta = DeltaSource{std::string(delta::MODE), h.server.url(index_path()),
                                  h.server.url("/delta/" + files.pack_name), delta::PACK_HEADER_SIZE};
  }
  std::string pack_path() const { return "/delta/" + files.pack_name; }
  std::string index_path() const { return "/delta/" + to_hex(sha256(files.index)) + ".idx"; }
  void serve_all() {
    h.server.serve_body(index_path(), files.index);
    h.server.serve_body(pack_path(), files.pack);
  }
  bool fell_back() const {
    for (const auto& s : h.reporter->statuses()) {
      if (s.starts_with(FALLBACK_PREFIX)) return true;
    }
    return false;
  }
};

TEST(DeltaUpdate, OnlyTheChangedChunksAreFetchedAndTheFileEqualsTheFullInstall) {
  DeltaCase c;
  c.serve_all();
  const EngineOutcome outcome = c.h.run(c.h.jobs);
  ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.message;
  EXPECT_EQ(read_file(c.h.game.path() / "a.dat"), c.new_data);
  EXPECT_EQ(c.h.server.count("/pkg/a.dat.zip"), 0u);
  EXPECT_FALSE(c.fell_back());
  // Three edits: a handful of chunks, each range within what was asked.
  const uint64_t sent = c.h.server.body_bytes_sent(c.pack_path());
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, 12u * delta::MAX_CHUNK);
  std::size_t ranges = 0;
  for (const SeenRequest& r : c.h.server.requests()) {
    if (r.path != c.pack_path()) continue;
    ++ranges;
    EXPECT_TRUE(r.header("Range").has_value());
  }
  EXPECT_GE(ranges, 3u);
  EXPECT_LE(ranges, 6u);
  // The progress saw the fetched bytes as the download and the whole file as extracted.
  EXPECT_EQ(c.h.counters.downloaded_bytes.load(), c.h.counters.total_download_bytes.load());
  EXPECT_EQ(c.h.counters.extracted_bytes.load(), c.new_data.size());
  EXPECT_FALSE(fs::exists(c.h.staged("a.dat", "1")));
}

TEST(DeltaUpdate, MovedInsertedAndRemovedBytesComeOutInTheirNewPlaces) {
  struct Case {
    const char* what;
    std::function<std::string(std::string)> edit;
  };
  const std::vector<Case> cases = {
      {"200 KB inserted near the start", [](std::string d) { return d.insert(70'000, noise(200'000, 3)); }},
      {"300 KB removed in the middle", [](std::string d) { return d.erase(1'400'000, 300'000); }},
      {"the last MiB moved to the front",
       [](std::string d) { return d.substr(d.size() - 1024 * 1024) + d.substr(0, d.size() - 1024 * 1024); }},
      {"the first chunks repeated at the end", [](std::string d) { return d + d.substr(0, 700'000); }},
      // The old copy's chunks, in order, begin with all of the new file's: the old copy is not the file.
      {"the end cut off at a chunk boundary",
       [](std::string d) {
         std::size_t keep = 0;
         for (const uint32_t length : delta::chunk_lengths(d)) {
           if (keep + length > d.size() / 2) break;
           keep += length;
         }
         return d.substr(0, keep);
       }},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    DeltaCase c(test_case.edit);
    c.serve_all();
    const EngineOutcome outcome = c.h.run(c.h.jobs);
    ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.message;
    EXPECT_FALSE(c.fell_back());
    EXPECT_EQ(read_file(c.h.game.path() / "a.dat"), c.new_data);
    EXPECT_EQ(c.h.server.count("/pkg/a.dat.zip"), 0u);
    EXPECT_LT(c.h.server.body_bytes_sent(c.pack_path()), 8u * delta::MAX_CHUNK);
    EXPECT_EQ(c.h.counters.extracted_bytes.load(), c.new_data.size());
    // The job's share of the download is what the old copy lacked, and all of it came.
    EXPECT_EQ(c.h.counters.downloaded_bytes.load(), c.h.counters.total_download_bytes.load());
  }
}

TEST(DeltaUpdate, TheAssembledFileIsCheckedAgainstWhicheverDigestTheListGives) {
  struct Case {
    const char* what;
    bool crc;
    bool sha;
    bool listed_right;
  };
  const std::vector<Case> cases = {
      {"CRC-32 and SHA-256", true, true, true},
      {"SHA-256 only", false, true, true},
      {"neither", false, false, true},
      {"another file's CRC-32", true, false, false},
      {"another file's SHA-256", false, true, false},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    // When the list is wrong, it and its package hold other bytes than the index describes.
    std::string other = DeltaCase().new_data;
    other[2'000'000] = static_cast<char>(other[2'000'000] ^ 1);
    DeltaCase c(true, test_case.listed_right ? std::nullopt : std::optional(other));
    c.serve_all();
    DownloadJob& job = c.h.jobs[0];
    job.sha256.reset();
    if (test_case.sha) job.sha256 = sha256(c.new_data);
    if (!test_case.crc) job.crc32.reset();
    const EngineOutcome outcome = c.h.run(c.h.jobs);
    ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.message;
    EXPECT_EQ(read_file(c.h.game.path() / "a.dat"), c.new_data);
    EXPECT_EQ(c.fell_back(), !test_case.listed_right);
    EXPECT_EQ(c.h.server.count("/pkg/a.dat.zip"), test_case.listed_right ? 0u : 1u);
  }
}

TEST(DeltaUpdate, EveryFailureOfTheDeltaEndsWithTheFullPackageOnce) {
  struct Case {
    const char* what;
    std::function<void(DeltaCase&)> serve;
  };
  const std::vector<Case> cases = {
      {"index 404",
       [](DeltaCase& c) {
         c.h.server.serve(c.index_path(), [](const SeenRequest&) { return Reply::status_only(404); });
         c.h.server.serve_body(c.pack_path(), c.files.pack);
       }},
      {"index not matching its name",
       [](DeltaCase& c) {
         c.h.server.serve_body(c.index_path(), c.files.index + "x");
         c.h.server.serve_body(c.pack_path(), c.files.pack);
       }},
      {"pack 404",
       [](DeltaCase& c) {
         c.h.server.serve_body(c.index_path(), c.files.index);
         c.h.server.serve(c.pack_path(), [](const SeenRequest&) { return Reply::status_only(404); });
       }},
      {"corrupted chunk",
       [](DeltaCase& c) {
         std::string pack = c.files.pack;
         // A byte inside every stored chunk the delta needs (the first edit's chunk among them).
         for (const auto& chunk : c.files.chunks)
           pack[delta::PACK_HEADER_SIZE + chunk.offset + chunk.stored_length / 2] ^= 1;
         c.h.server.serve_body(c.index_path(), c.files.index);
         c.h.server.serve_body(c.pack_path(), pack);
       }},
      {"wrong range start",
       [](DeltaCase& c) {
         c.h.server.serve_body(c.index_path(), c.files.index);
         c.h.server.serve(c.pack_path(), [&c](const SeenRequest&) {
           Reply r;
           r.status = 206;
           r.body = c.files.pack.substr(0, 1000);
           r.header("Content-Range", "bytes 0-999/" + std::to_string(c.files.pack.size()));
           return r;
         });
       }},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    DeltaCase c;
    test_case.serve(c);
    const EngineOutcome outcome = c.h.run(c.h.jobs);
    ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.message;
    EXPECT_EQ(read_file(c.h.game.path() / "a.dat"), c.new_data);
    EXPECT_EQ(c.h.server.count("/pkg/a.dat.zip"), 1u);
    EXPECT_TRUE(c.fell_back());
    ASSERT_EQ(c.h.reporter->warnings().size(), 1u);
    EXPECT_TRUE(c.h.reporter->warnings()[0].starts_with("[DELTA_FALLBACK] a.dat: "));
    // The counters are those of the package alone.
    EXPECT_EQ(c.h.counters.total_download_bytes.load(), c.package.size());
    EXPECT_EQ(c.h.counters.downloaded_bytes.load(), c.package.size());
  }
}

// What stat() tells of the installed file: which file it is and its time.
struct Installed {
  ino_t inode = 0;
  time_t modified = 0;
};
Installed installed(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return Installed{st.st_ino, st.st_mtime};
}

TEST(DeltaUpdate, AnInstalledFileWithTheListedContentOnlyGetsItsTime) {
  for (const bool with_sha : {false, true}) {
    SCOPED_TRACE(with_sha ? "listed SHA-256" : "CRC-32 only");
    DeltaCase c(false);
    c.serve_all();
    if (with_sha) c.h.jobs[0].sha256 = sha256(c.new_data);
    const fs::path file = c.h.game.path() / "a.dat";
    const Installed before = installed(file);
    const EngineOutcome outcome = c.h.run(c.h.jobs);
    ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.message;
    EXPECT_FALSE(c.fell_back());
    // The same file, never copied: only its time is the listed one.
    const Installed after = installed(file);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.modified, c.h.jobs[0].last_modified);
    EXPECT_EQ(read_file(file), c.old_data);
    EXPECT_EQ(c.h.server.count(c.pack_path()), 0u);
    EXPECT_EQ(c.h.server.count("/pkg/a.dat.zip"), 0u);
    EXPECT_EQ(c.h.counters.total_download_bytes.load(), 0u);
    EXPECT_EQ(c.h.counters.extracted_bytes.load(), c.new_data.size());
    EXPECT_FALSE(fs::exists(c.h.staged("a.dat", "1")));
  }
}

TEST(DeltaUpdate, AnIndexListingTheOldCopyAgainstAListOfOtherContentFallsBack) {
  // The index says "nothing changed", but the list (and its package) hold other bytes of the same
  // size: the installed file's own digests decide, not the index.
  for (const bool with_sha : {false, true}) {
    SCOPED_TRACE(with_sha ? "listed SHA-256" : "CRC-32 only");
    std::string other = noise(3 * 1024 * 1024, 7);
    other[2'000'000] = static_cast<char>(other[2'000'000] ^ 1);
    DeltaCase c(false, other);
    c.serve_all();
    if (with_sha) {
      c.h.jobs[0].sha256 = sha256(other);
      c.h.jobs[0].crc32.reset();
    }
    const EngineOutcome outcome = c.h.run(c.h.jobs);
    ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.message;
    EXPECT_TRUE(c.fell_back());
    EXPECT_EQ(read_file(c.h.game.path() / "a.dat"), other);
    EXPECT_EQ(c.h.server.count("/pkg/a.dat.zip"), 1u);
  }
}

TEST(DeltaUpdate, AServerThatIgnoresRangesIsLeftAtOnceWithoutTakingThePack) {
  DeltaCase c;
  // A large pack, so that reading it whole would show.
  c.files.pack += noise(32 * 1024 * 1024, 9);
  c.h.server.serve_body(c.index_path(), c.files.index);
  c.h.server.serve(c.pack_path(), [&c](const SeenRequest&) { return Reply::ok(c.files.pack); });
  const EngineOutcome outcome = c.h.run(c.h.jobs);
  ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.message;
  EXPECT_EQ(read_file(c.h.game.path() / "a.dat"), c.new_data);
  EXPECT_TRUE(c.fell_back());
  EXPECT_EQ(c.h.server.count(c.pack_path()), 1u);
  EXPECT_LT(c.h.server.body_bytes_sent(c.pack_path()), c.files.pack.size() / 2);
  EXPECT_EQ(c.h.counters.session_bytes.load(), c.package.size());
}

TEST(DeltaUpdate, AStoppedDeltaKeepsItsChunksAndTheNextRunFetchesNoneTwice) {
  DeltaCase c;
  c.h.server.serve_body(c.index_path(), c.files.index);
  std::vector<std::string> first_ranges;
  std::mutex mutex;
  c.h.server.serve(c.pack_path(), [&](const SeenRequest& r) {
    std::lock_guard lock(mutex);
    first_ranges.push_back(r.header("Range").value_or(""));
    // The second range is the last one answered: the run stops as if the launcher were closed.
    if (first_ranges.size() == 2) c.h.stop.request_stop();
    return test::range_reply(r, c.files.pack);
  });
  EXPECT_EQ(c.h.run(c.h.jobs).kind, Kind::Cancelled);
  EXPECT_EQ(read_file(c.h.game.path() / "a.dat"), c.old_data);
  ASSERT_GE(first_ranges.size(), 2u);
  DownloadJob staged = c.h.jobs[0];
  staged.job_dir = c.h.staged("a.dat", "1");
  EXPECT_GT(fs::file_size(delta_chunk_store(staged)), 0u);

  c.h.next_run();
  std::vector<std::string> second_ranges;
  c.h.server.serve(c.pack_path(), [&](const SeenRequest& r) {
    std::lock_guard lock(mutex);
    second_ranges.push_back(r.header("Range").value_or(""));
    return test::range_reply(r, c.files.pack);
  });
  const EngineOutcome outcome = c.h.run(c.h.jobs);
  ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.message;
  EXPECT_EQ(read_file(c.h.game.path() / "a.dat"), c.new_data);
  EXPECT_FALSE(second_ranges.empty());
  // The first range was answered whole before the stop: it is not asked again.
  for (const std::string& range : second_ranges) EXPECT_NE(range, first_ranges[0]);
  EXPECT_EQ(c.h.server.count("/pkg/a.dat.zip"), 0u);
}

}  // namespace
}  // namespace launcher
