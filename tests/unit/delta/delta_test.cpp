/*
 * Checks the chunker, its threaded form over a file, the joining of CRCs, the index format and the
 * packing of single chunks. One Chunker fed the whole data in a single piece is the reference:
 * other ways of splitting the stream, and chunk_file with its segments and threads, must give the
 * same cuts. The index tests write a small valid index, read it back, then spoil copies of it
 * field by field. Test data comes from seeded generators, so a failure repeats on the next run.
 */
#include "delta/delta.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <set>

namespace launcher::delta {
namespace {

// The standard fixes the sequence of mt19937 for a given seed, so the same size and seed give the
// same bytes everywhere. The digest pinned further down depends on that property.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

uint32_t crc_of(std::string_view bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The defaulted comparison covers all four fields, so comparing two lists of cuts checks
// positions, lengths, hashes and CRCs at once.
struct Cut {
  uint64_t offset;
  uint32_t length;
  Digest hash;
  uint32_t crc;
  bool operator==(const Cut&) const = default;
};

// The chunks of `data` when it is handed in pieces of the given sizes, cycled.
std::vector<Cut> cuts(std::string_view data, const std::vector<std::size_t>& pieces) {
  std::vector<Cut> out;
  // The callback recomputes length, hash and CRC from the bytes it is handed, so every test that
  // goes through cuts() also checks that the reported values belong to those bytes.
  Chunker chunker([&](const ChunkCut& c, std::string_view bytes) {
    EXPECT_EQ(bytes.size(), c.length);
    EXPECT_EQ(sha256(bytes), c.hash);
    EXPECT_EQ(crc_of(bytes), c.crc);
    out.push_back({c.offset, c.length, c.hash, c.crc});
  });
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    // The last piece is trimmed to what is left. For data that is not empty, pieces needs at least
    // one entry above zero: an empty list would divide by zero, and all zeros would never advance.
    const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    chunker.feed(data.substr(at, n));
    at += n;
  }
  // The last chunk may end without a boundary, and only this call tells the chunker that no more
  // bytes will come.
  chunker.finish();
  return out;
}

TEST(Chunker, BoundariesDoNotDependOnHowTheStreamIsSplit) {
  const std::string data = noise(3 * 1024 * 1024 + 777, 1);
  const auto whole = cuts(data, {data.size()});
  // The sizes aim at the chunker's limits: single bytes, a feed that stops one byte short of the
  // minimum and then reaches it, and feeds longer than the largest chunk.
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{
           {1}, {7, 1, 4096}, {MIN_CHUNK - 1, 1}, {MAX_CHUNK + 3}, {65536}, {13, 100'000, 2}}) {
    EXPECT_EQ(cuts(data, pieces), whole);
  }
  uint64_t expected_offset = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i].offset, expected_offset);
    expected_offset += whole[i].length;
    EXPECT_LE(whole[i].length, MAX_CHUNK);
    // The last chunk is whatever remains, so the minimum does not hold for it.
    if (i + 1 < whole.size()) {
      EXPECT_GE(whole[i].length, MIN_CHUNK);
    }
  }
  EXPECT_EQ(expected_offset, data.size());
  // Normalized chunking keeps sizes near the average on random data.
  const double average = static_cast<double>(data.size()) / static_cast<double>(whole.size());
  EXPECT_GT(average, AVERAGE_CHUNK * 0.75);
  EXPECT_LT(average, AVERAGE_CHUNK * 1.5);
}

// Boundaries are part of "cdc-v1": published indexes rely on launchers cutting exactly as the
// publisher did. Any change here needs a new mode.
TEST(Chunker, BoundariesAreThoseOfTheFormat) {
  // The draws are spelled out here instead of calling noise(); the digest below holds only for
  // exactly this seed, size and order of draws.
  std::mt19937 rng(42);
  std::string data(2 * 1024 * 1024, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  std::string all;
  // Each chunk adds its hash in hex and its length in decimal, so one moved boundary changes the
  // final digest.
  for (const Cut& c : cuts(data, {data.size()})) all += to_hex(c.hash) + std::to_string(c.length);
  EXPECT_EQ(to_hex(sha256(all)), "0660a0eae642fb39a3db50ed49c8876feb8ae306bc4bae35bd152b7f9a7eff50");
}

TEST(Chunker, DataWithoutBoundariesIsCutAtTheLargestSizeAndAnEmptyStreamHasNoChunks) {
  // Three forced cuts use up MAX_CHUNK * 3 bytes, and the 5 left over become a short last chunk.
  const std::vector<uint32_t> zeros = chunk_lengths(std::string(MAX_CHUNK * 3 + 5, '\0'));
  EXPECT_EQ(zeros, (std::vector<uint32_t>{MAX_CHUNK, MAX_CHUNK, MAX_CHUNK, 5}));
  EXPECT_TRUE(chunk_lengths("").empty());
  EXPECT_EQ(chunk_lengths("abc"), std::vector<uint32_t>{3});
}

TEST(Chunker, AnInsertionChangesOnlyTheChunksAroundIt) {
  const std::string old_data = noise(4 * 1024 * 1024, 2);
  std::string new_data = old_data;
  new_data.insert(1'000'000, noise(5000, 3));
  // The position counts in the already lengthened data, so the bytes removed start at 2,995,000 in
  // the old data. The two edits lie far apart, and the chunks between them should be found again.
  new_data.erase(3'000'000, 20'000);
  std::set<Digest> old_hashes;
  for (const Cut& c : cuts(old_data, {1 << 20})) old_hashes.insert(c.hash);
  uint64_t missing = 0;
  for (const Cut& c : cuts(new_data, {1 << 20})) {
    // Chunks are matched by hash alone, not by offset, because everything after the insertion has
    // shifted.
    if (!old_hashes.contains(c.hash)) missing += c.length;
  }
  // Two edits touch a few chunks each; nothing like the file.
  EXPECT_LT(missing, 8u * MAX_CHUNK);
}

// chunk_file over a buffer, as if it were a file.
Result<std::vector<Cut>, std::string> file_cuts(std::string_view data, const FileChunking& how,
                                                std::optional<uint64_t> failing_at = std::nullopt) {
  // Stands in for reading a file. A read past the end is an error, not a short read, so chunk_file
  // must clip its requests to the size it was given. With failing_at set, a read fails when its
  // half-open range covers that byte: offset 0 with length 10 covers byte 9 but not byte 10.
  const ReadAt read_at = [&](char* buffer, std::size_t length, uint64_t offset) -> Result<void, std::string> {
    if (offset + length > data.size()) return unexpected(std::string("beyond the end"));
    if (failing_at && offset <= *failing_at && *failing_at < offset + length) {
      return unexpected(std::string("unreadable"));
    }
    std::memcpy(buffer, data.data() + offset, length);
    return {};
  };
  auto got = chunk_file(data.size(), read_at, how);
  if (!got) return unexpected(std::move(got).error());
  std::vector<Cut> out;
  for (const ChunkCut& c : *got) out.push_back({c.offset, c.length, c.hash, c.crc});
  return out;
}

// Runs of zeros hold no boundary: their forced cuts from a segment's start never meet the file's
// chain, so those segments are chunked again from the chain.
std::string mixed_file(std::size_t size, unsigned seed) {
  std::string data = noise(size, seed);
  std::mt19937 rng(seed);
  // The size check keeps an empty file away from rng() % 0. Since at is below size, at least one
  // byte is left to clear, and the minimum stops a run at the end of the data.
  for (int i = 0; i < 6 && size > 0; ++i) {
    const std::size_t at = rng() % size;
    const std::size_t length = std::min<std::size_t>(size - at, MAX_CHUNK * (1 + rng() % 12) + rng() % 999);
    std::memset(data.data() + at, 0, length);
  }
  return data;
}

TEST(ChunkFile, ThreadsAndSegmentsGiveTheCutsOfOneChunkerOverTheWholeFile) {
  struct Case {
    std::size_t size;
    uint64_t segment;
    uint64_t overlap;
    unsigned threads;
  };
  const std::vector<Case> table = {
      {0, 1 << 20, 2 * MAX_CHUNK, 4},
      {100, 1 << 20, 2 * MAX_CHUNK, 4},                   // one short chunk
      {MIN_CHUNK - 1, MAX_CHUNK, MAX_CHUNK, 3},           // less than a chunk
      {5 * MAX_CHUNK, MAX_CHUNK, MAX_CHUNK, 4},           // segments end at forced cuts
      {3 * 1024 * 1024 + 4321, MAX_CHUNK, MAX_CHUNK, 4},  // the smallest segments: many misses
      {3 * 1024 * 1024 + 4321, 200'000, 300'000, 2},      // segment ends at no round offset
      {6 * 1024 * 1024, 1 << 20, 2 * MAX_CHUNK, 1},       // one thread
      {6 * 1024 * 1024 + 1, 1 << 20, 2 * MAX_CHUNK, 8},   // more threads than needed
  };
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, segments of " << c.segment << ", " << c.threads);
    for (const unsigned seed : {5u, 6u}) {
      const std::string data = mixed_file(c.size, seed);
      FileChunking how;
      how.threads = c.threads;
      how.segment_size = c.segment;
      how.overlap = c.overlap;
      // The chain handed over on the way is the whole result, in order.
      std::vector<Cut> streamed;
      // Appends without a lock, so the calls must not overlap and must be over before file_cuts
      // returns. Comparing streamed with the result then also shows that the pieces came in order,
      // with none missing or repeated.
      how.on_chain = [&streamed](const ChunkCut* got, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
          streamed.push_back({got[i].offset, got[i].length, got[i].hash, got[i].crc});
      };
      const auto got = file_cuts(data, how);
      // Stops the test on a failure, because the lines below dereference the result.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, cuts(data, {data.size()}));
      EXPECT_EQ(streamed, *got);
    }
  }
  // All zeros: no segment after the first ever meets the chain.
  const std::string zeros(2 * 1024 * 1024 + MIN_CHUNK + 3, '\0');
  FileChunking how;
  how.threads = 4;
  how.segment_size = 300'000;
  std::size_t streamed = 0;
  how.on_chain = [&streamed](const ChunkCut*, std::size_t count) { streamed += count; };
  const auto got = file_cuts(zeros, how);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cuts(zeros, {zeros.size()}));
  EXPECT_EQ(streamed, got->size());
}

TEST(ChunkFile, AReadErrorOrAStopEndsItWithoutCuts) {
  const std::string data = noise(4 * 1024 * 1024, 8);
  FileChunking how;
  how.threads = 4;
  how.segment_size = 1 << 20;
  // The bad byte lies 5 bytes past 3 MiB. With segments of 1 MiB that is inside the fourth, so an
  // error found late must still replace the cuts of the good parts before it.
  const auto failed = file_cuts(data, how, 3 * 1024 * 1024 + 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unreadable");
  // No byte is set to fail this time, so the stop is the only reason for the missing result.
  how.stopped = [] { return true; };
  EXPECT_FALSE(file_cuts(data, how));
}

TEST(Crc32, ThePiecesCrcsMakeTheWholeOnes) {
  const std::string data = noise(300'000, 4);
  // The splits at 0 and at the full size leave one side empty; an empty piece has CRC 0 and must
  // not change the other side's value.
  for (const std::size_t split :
       {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, std::size_t{299'999}, data.size()}) {
    SCOPED_TRACE(split);
    const std::string_view first = std::string_view(data).substr(0, split);
    const std::string_view second = std::string_view(data).substr(split);
    EXPECT_EQ(crc32_of_both(crc_of(first), crc_of(second), second.size()), crc_of(data));
  }
  // A whole file's, from its chunks' in order.
  uint32_t crc = 0;
  // Starting from 0, the CRC of no bytes, lets the first chunk join like the others. The length
  // passed is that of the second piece, the one being appended.
  for (const Cut& c : cuts(data, {data.size()})) crc = crc32_of_both(crc, c.crc, c.length);
  EXPECT_EQ(crc, crc_of(data));
}

Index sample_index() {
  Index index;
  index.file_size = MIN_CHUNK + 10;
  index.packs = {sha256("pack a"), sha256("pack b")};
  // The fields are hash, length, stored length, pack and offset. The lengths add up to file_size,
  // MIN_CHUNK + 10, and the 10 is allowed only because that chunk is the last. The spoiled copies
  // below break these agreements.
  index.chunks = {{sha256("one"), MIN_CHUNK, 100, 0, 0}, {sha256("two"), 10, 20, 1, 100}};
  return index;
}

TEST(Index, WrittenIndexReadsBackTheSame) {
  const Index index = sample_index();
  const std::string bytes = write_index(index);
  // The exact sum shows that nothing lies between or after the tables. The spoiling offsets below
  // count on that layout.
  EXPECT_EQ(bytes.size(), INDEX_HEADER_SIZE + 2 * INDEX_PACK_SIZE + 2 * INDEX_CHUNK_SIZE);
  auto read = read_index(bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->file_size, index.file_size);
  EXPECT_EQ(read->packs, index.packs);
  ASSERT_EQ(read->chunks.size(), 2u);
  EXPECT_EQ(read->chunks[1].hash, index.chunks[1].hash);
  EXPECT_EQ(read->chunks[1].offset, 100u);
  EXPECT_EQ(read->chunks[1].pack, 1u);
  EXPECT_EQ(read->chunks[0].stored_length, 100u);
  EXPECT_LE(bytes.size(), max_index_size(index.file_size));
}

void put_u32_at(std::string& bytes, std::size_t at, uint32_t v) {
  // Lowest byte first: 2 is written as 02 00 00 00. The four bytes must already exist, since the
  // string is not grown.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

TEST(Index, HostileIndexesAreRefusedBeforeAnythingIsAllocated) {
  const std::string good = write_index(sample_index());
  const std::size_t first_chunk = INDEX_HEADER_SIZE + 2 * INDEX_PACK_SIZE;
  struct Case {
    const char* what;
    std::function<void(std::string&)> spoil;
  };
  // Bare offsets such as 8 or 32 are positions in the header; those built on first_chunk point
  // into a chunk entry, where the length is at 32, the stored length at 36 and the pack at 40.
  // Pack number 2 is one too many, since the two packs are 0 and 1. In the sum case the chunks add
  // up to MIN_CHUNK + 11 against a file size of MIN_CHUNK + 10.
  const std::vector<Case> cases = {
      {"short", [](std::string& b) { b.resize(INDEX_HEADER_SIZE - 1); }},
      {"magic", [](std::string& b) { b[0] = 'X'; }},
      {"version", [](std::string& b) { put_u32_at(b, 8, 2); }},
      {"chunk sizes", [](std::string& b) { put_u32_at(b, 16, AVERAGE_CHUNK * 2); }},
      {"pack count", [](std::string& b) { put_u32_at(b, 32, MAX_PACKS + 1); }},
      {"chunk count", [](std::string& b) { put_u32_at(b, 36, 0xFFFFFFFF); }},
      {"trailing byte", [](std::string& b) { b.push_back('\0'); }},
      {"truncated", [](std::string& b) { b.pop_back(); }},
      {"zero length", [&](std::string& b) { put_u32_at(b, first_chunk + 32, 0); }},
      {"short middle chunk", [&](std::string& b) { put_u32_at(b, first_chunk + 32, MIN_CHUNK - 1); }},
      {"long chunk", [&](std::string& b) { put_u32_at(b, first_chunk + INDEX_CHUNK_SIZE + 32, MAX_CHUNK + 1); }},
      {"stored length", [&](std::string& b) { put_u32_at(b, first_chunk + 36, max_stored_length() + 1); }},
      {"pack number", [&](std::string& b) { put_u32_at(b, first_chunk + 40, 2); }},
      {"offset", [&](std::string& b) { put_u32_at(b, first_chunk + 48, 0x20000000); }},
      {"sum", [&](std::string& b) { put_u32_at(b, first_chunk + INDEX_CHUNK_SIZE + 32, 11); }},
      {"file size", [&](std::string& b) { put_u32_at(b, 24, MIN_CHUNK + 11); }},
  };
  for (const Case& c : cases) {
    // Every case spoils a fresh copy, so damage does not pile up from one case to the next.
    std::string bytes = good;
    c.spoil(bytes);
    EXPECT_FALSE(read_index(bytes)) << c.what;
  }
}

TEST(Pack, StoredChunksUnpackOnlyToTheirOwnBytes) {
  // Noise hardly compresses, so the 20,000 equal letters are what makes the stored form smaller
  // than the 60,000 raw bytes.
  const std::string raw = noise(40'000, 4) + std::string(20'000, 'a');
  const Digest hash = sha256(raw);
  auto stored = compress_chunk(raw, 3);
  ASSERT_TRUE(stored);
  EXPECT_LT(stored->size(), raw.size());
  auto back = expand_chunk(*stored, static_cast<uint32_t>(raw.size()), hash);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, raw);

  std::string flipped = *stored;
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(expand_chunk(flipped, static_cast<uint32_t>(raw.size()), hash));
  // The stated length must match exactly: 59,999 is refused although the stored bytes and the hash
  // are right.
  EXPECT_FALSE(expand_chunk(*stored, static_cast<uint32_t>(raw.size()) - 1, hash));
  EXPECT_FALSE(expand_chunk(*stored, static_cast<uint32_t>(raw.size()), sha256("other")));
  // Length and hash both fit the text itself, so this shows that bytes which were never compressed
  // are not passed through as they are.
  EXPECT_FALSE(expand_chunk("garbage", 7, sha256("garbage")));
  EXPECT_FALSE(expand_chunk(*stored, MAX_CHUNK + 1, hash));
  EXPECT_EQ(pack_header().size(), PACK_HEADER_SIZE);
}

}  // namespace
}  // namespace launcher::delta
