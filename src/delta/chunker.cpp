#include <isa-l/crc.h>
#include <zlib.h>

#include <new>

#include "delta/delta.h"

namespace launcher::delta {

namespace {

// The gear table is part of the format: splitmix64 from a fixed seed, never to change within
// "cdc-v1" (another table would move every boundary).
constexpr std::array<uint64_t, 256> make_gear() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x6c61756e63686572ULL;
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    entry = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> GEAR = make_gear();

// Normalized chunking: before the average a boundary needs 17 zero bits, after it 13, so sizes
// gather around the average. The top bits of a gear hash depend on the last 64 bytes, the low
// ones only on the last few, so the masks take the top bits.
constexpr uint64_t MASK_SMALL = ~0ULL << (64 - 17);
constexpr uint64_t MASK_LARGE = ~0ULL << (64 - 13);

}  // namespace

Chunker::Chunker(OnChunk on_chunk, bool keep_bytes, bool hash_chunks)
    : on_chunk_(std::move(on_chunk)), keep_bytes_(keep_bytes), hash_chunks_(hash_chunks) {
  if (!sha_.ok()) throw std::bad_alloc();
  if (keep_bytes_) bytes_.reserve(MAX_CHUNK);
}

Chunker::~Chunker() = default;

void Chunker::feed(std::string_view data) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const std::size_t n = data.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    // The first MIN_CHUNK - 1 bytes of a chunk can hold no boundary and are not hashed.
    if (length_ < MIN_CHUNK - 1) {
      const std::size_t step = std::min<std::size_t>(n - i, MIN_CHUNK - 1 - length_);
      i += step;
      length_ += static_cast<uint32_t>(step);
      continue;
    }
    // One tight loop per mask: bytes that bring the chunk below the average use the small mask,
    // the others the large one; at MAX_CHUNK the chunk ends whatever the hash says.
    const bool small = length_ < AVERAGE_CHUNK - 1;
    const uint64_t mask = small ? MASK_SMALL : MASK_LARGE;
    const std::size_t room = std::min<std::size_t>(n - i, (small ? AVERAGE_CHUNK - 1 : MAX_CHUNK) - length_);
    uint64_t h = hash_;
    std::size_t k = 0;
    bool found = false;
    const uint8_t* at = bytes + i;
    // Four bytes a step: the hash after each of them is (h << j) plus the table words shifted into
    // place, so the chain from one step to the next is one shift and one add, and the four checks
    // run beside it. A step with a boundary in it is gone through again byte by byte below.
    while (k + 4 <= room) {
      const uint64_t g0 = GEAR[at[k]];
      const uint64_t g1 = GEAR[at[k + 1]];
      const uint64_t g2 = GEAR[at[k + 2]];
      const uint64_t g3 = GEAR[at[k + 3]];
      const uint64_t t2 = (g0 << 1) + g1;
      const uint64_t t3 = (t2 << 1) + g2;
      const uint64_t t4 = (t3 << 1) + g3;
      const uint64_t h1 = (h << 1) + g0;
      const uint64_t h2 = (h << 2) + t2;
      const uint64_t h3 = (h << 3) + t3;
      const uint64_t h4 = (h << 4) + t4;
      if (((h1 & mask) == 0) | ((h2 & mask) == 0) | ((h3 & mask) == 0) | ((h4 & mask) == 0)) break;
      h = h4;
      k += 4;
    }
    while (k < room) {
      h = (h << 1) + GEAR[at[k]];
      ++k;
      if ((h & mask) == 0) {
        found = true;
        break;
      }
    }
    hash_ = h;
    i += k;
    length_ += static_cast<uint32_t>(k);
    if (found || length_ >= MAX_CHUNK) {
      const std::string_view piece = data.substr(start, i - start);
      if (hash_chunks_) add_to_digests(piece);
      if (keep_bytes_) bytes_.append(piece);
      cut();
      start = i;
    }
  }
  const std::string_view rest = data.substr(start);
  if (hash_chunks_) add_to_digests(rest);
  if (keep_bytes_) bytes_.append(rest);
}

void Chunker::add_to_digests(std::string_view piece) {
  sha_.add(piece);
  crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
}

void Chunker::finish() {
  if (length_ > 0) cut();
}

void Chunker::cut() {
  ChunkCut chunk{offset_, length_, Digest{}};
  if (hash_chunks_) {
    auto digest = sha_.finish();
    // A chunk must never carry a hash that was not made.
    if (!digest) throw std::bad_alloc();
    chunk.hash = *digest;
    chunk.crc = crc_;
  }
  on_chunk_(chunk, bytes_);
  offset_ += length_;
  length_ = 0;
  hash_ = 0;
  crc_ = 0;
  bytes_.clear();
}

uint32_t crc32_of_both(uint32_t first, uint32_t second, uint64_t second_length) {
  return static_cast<uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

std::vector<uint32_t> chunk_lengths(std::string_view data) {
  std::vector<uint32_t> lengths;
  Chunker chunker([&](const ChunkCut& c, std::string_view) { lengths.push_back(c.length); }, false);
  chunker.feed(data);
  chunker.finish();
  return lengths;
}

}  // namespace launcher::delta
