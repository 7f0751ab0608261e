/*
 * Writes and parses the binary chunk index, and packs and unpacks single chunks with zstd.
 * Integers go out least significant byte first through the put helpers and come back through
 * Reader, so write_index and read_index must keep the same field order. The parser settles the
 * header, the counts and the total length before it reserves memory or walks the tables, then
 * checks each record as it reads it. Expanding a chunk ends with a SHA-256 comparison, so damaged
 * data comes back as an error rather than as bytes.
 */
#include <fmt/format.h>
#include <zstd.h>

#include <cstring>

#include "delta/delta.h"

namespace launcher::delta {

namespace {

constexpr std::string_view INDEX_MAGIC = "LCDCIDX1";
constexpr std::string_view PACK_MAGIC = "LCDCPAK1";
constexpr uint32_t FORMAT_VERSION = 1;
// Offsets this large come from no real pack; the bound keeps every sum far from overflowing.
constexpr uint64_t MAX_OFFSET = 1ULL << 60;

// Shifting rather than copying memory fixes the byte order on every host: 16384 (0x4000) is
// written as 00 40 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  uint32_t u32() {
    uint32_t v = 0;
    // The inner cast to uint8_t matters where char is signed: without it a byte such as 0x80 would
    // sign-extend and set all the higher bits of the result.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
    at_ += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
    at_ += 8;
    return v;
  }
  Digest digest() {
    Digest d{};
    std::memcpy(d.data(), bytes_.data() + at_, d.size());
    at_ += d.size();
    return d;
  }
  std::string_view take(std::size_t n) {
    const auto v = bytes_.substr(at_, n);
    at_ += n;
    return v;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;  // callers check the total length before reading
};

}  // namespace

// Allows for a full pack table whatever the file size. For a 1 MiB file that is 40 + 4096 * 32 +
// (64 + 1) * 52 = 134492 bytes.
uint64_t max_index_size(uint64_t file_size) {
  return INDEX_HEADER_SIZE + uint64_t{MAX_PACKS} * INDEX_PACK_SIZE + (file_size / MIN_CHUNK + 1) * INDEX_CHUNK_SIZE;
}

uint32_t max_stored_length() { return static_cast<uint32_t>(ZSTD_COMPRESSBOUND(MAX_CHUNK)); }

std::string write_index(const Index& index) {
  std::string out;
  out.reserve(INDEX_HEADER_SIZE + index.packs.size() * INDEX_PACK_SIZE + index.chunks.size() * INDEX_CHUNK_SIZE);
  out.append(INDEX_MAGIC);
  put_u32(out, FORMAT_VERSION);
  put_u32(out, MIN_CHUNK);
  put_u32(out, AVERAGE_CHUNK);
  put_u32(out, MAX_CHUNK);
  put_u64(out, index.file_size);
  put_u32(out, static_cast<uint32_t>(index.packs.size()));
  put_u32(out, static_cast<uint32_t>(index.chunks.size()));
  for (const Digest& p : index.packs) out.append(reinterpret_cast<const char*>(p.data()), p.size());
  // Each record is 32 + 4 + 4 + 4 + 8 = 52 bytes, which has to stay equal to INDEX_CHUNK_SIZE
  // because the parser works out the total length from it.
  for (const IndexChunk& c : index.chunks) {
    out.append(reinterpret_cast<const char*>(c.hash.data()), c.hash.size());
    put_u32(out, c.length);
    put_u32(out, c.stored_length);
    put_u32(out, c.pack);
    put_u64(out, c.offset);
  }
  return out;
}

Result<Index, std::string> read_index(std::string_view bytes) {
  // This covers the fixed header reads below, 8 + 4 * 4 + 8 + 2 * 4 = 40 bytes, as Reader has no
  // bounds checks of its own.
  if (bytes.size() < INDEX_HEADER_SIZE) return unexpected(std::string("index too short"));
  Reader r(bytes);
  if (r.take(INDEX_MAGIC.size()) != INDEX_MAGIC) return unexpected(std::string("not a chunk index"));
  if (const uint32_t v = r.u32(); v != FORMAT_VERSION) return unexpected(fmt::format("index version {} unknown", v));
  const uint32_t min = r.u32(), avg = r.u32(), max = r.u32();
  if (min != MIN_CHUNK || avg != AVERAGE_CHUNK || max != MAX_CHUNK) {
    return unexpected(std::string("index made with other chunk sizes"));
  }
  Index index;
  index.file_size = r.u64();
  const uint32_t pack_count = r.u32();
  const uint32_t chunk_count = r.u32();
  if (index.file_size > MAX_OFFSET) return unexpected(std::string("index file size out of range"));
  if (pack_count > MAX_PACKS) return unexpected(fmt::format("index names {} packs", pack_count));
  // Every chunk but the last has at least MIN_CHUNK bytes; an empty file has none.
  const uint64_t most_chunks = index.file_size == 0 ? 0 : index.file_size / MIN_CHUNK + 1;
  // A 40000-byte file allows 40000 / 16384 + 1 = 3 chunks. The count is held to the file size
  // before it sizes a reservation.
  if (chunk_count > most_chunks) return unexpected(fmt::format("index has {} chunks", chunk_count));
  const uint64_t expected =
      INDEX_HEADER_SIZE + uint64_t{pack_count} * INDEX_PACK_SIZE + uint64_t{chunk_count} * INDEX_CHUNK_SIZE;
  // An exact match refuses both truncated input and trailing bytes, and keeps the table reads
  // below within the buffer. One pack and two chunks need 40 + 32 + 104 = 176 bytes.
  if (bytes.size() != expected) return unexpected(fmt::format("index length {} is not {}", bytes.size(), expected));

  index.packs.reserve(pack_count);
  for (uint32_t i = 0; i < pack_count; ++i) index.packs.push_back(r.digest());
  index.chunks.reserve(chunk_count);
  uint64_t total = 0;
  const uint32_t stored_limit = max_stored_length();
  for (uint32_t i = 0; i < chunk_count; ++i) {
    IndexChunk c;
    c.hash = r.digest();
    c.length = r.u32();
    c.stored_length = r.u32();
    c.pack = r.u32();
    c.offset = r.u64();
    const bool last = i + 1 == chunk_count;
    if (c.length == 0 || c.length > MAX_CHUNK || (!last && c.length < MIN_CHUNK)) {
      return unexpected(fmt::format("index chunk {} has length {}", i, c.length));
    }
    if (c.stored_length == 0 || c.stored_length > stored_limit) {
      return unexpected(fmt::format("index chunk {} has stored length {}", i, c.stored_length));
    }
    // Positions count from zero, so an index that has chunks but no packs fails here.
    if (c.pack >= pack_count) return unexpected(fmt::format("index chunk {} names pack {}", i, c.pack));
    if (c.offset > MAX_OFFSET) return unexpected(fmt::format("index chunk {} lies beyond any pack", i));
    // Cannot wrap: fewer than 2^32 chunks of at most 2^17 bytes each stay below 2^49.
    total += c.length;
    index.chunks.push_back(c);
  }
  if (total != index.file_size) {
    return unexpected(fmt::format("index chunks add up to {} bytes, not {}", total, index.file_size));
  }
  return index;
}

// 8 bytes of magic, the version and a zero word make up the 16 bytes of PACK_HEADER_SIZE.
std::string pack_header() {
  std::string out(PACK_MAGIC);
  put_u32(out, FORMAT_VERSION);
  put_u32(out, 0);
  return out;
}

Result<std::string, std::string> compress_chunk(std::string_view raw, int level) {
  // Sized for zstd's worst case, so incompressible input still fits; the string is cut to the real
  // frame size afterwards.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(n)) return unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

Result<std::string, std::string> expand_chunk(std::string_view stored, uint32_t length, const Digest& hash) {
  // Checked before the allocation, so a bad length cannot ask for a huge buffer.
  if (length == 0 || length > MAX_CHUNK) return unexpected(std::string("chunk length out of range"));
  std::string out(length, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), stored.data(), stored.size());
  if (ZSTD_isError(n)) return unexpected(fmt::format("chunk does not unpack: {}", ZSTD_getErrorName(n)));
  // A frame holding more than `length` bytes already failed above for lack of room, so this
  // catches the shorter ones.
  if (n != length) return unexpected(fmt::format("chunk unpacks to {} bytes, not {}", n, length));
  if (sha256(out) != hash) return unexpected(std::string("chunk does not match its hash"));
  return out;
}

}  // namespace launcher::delta
