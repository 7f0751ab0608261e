#pragma once
// Delta format "cdc-v1": content-defined chunks of a game file, an index listing them and packs
// holding them compressed. A launcher with an older copy of a file chunks it the same way and
// fetches only the chunks it lacks, as byte ranges of the packs. See docs/delta.md.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "crypto/sha256.h"

namespace launcher::delta {

// The "mode" of a descriptor in this format. A launcher uses only modes it knows.
inline constexpr std::string_view MODE = "cdc-v1";

// Chunk sizes: boundaries are looked for from MIN on, aimed at AVERAGE, forced at MAX.
inline constexpr uint32_t MIN_CHUNK = 16 * 1024;
inline constexpr uint32_t AVERAGE_CHUNK = 32 * 1024;
inline constexpr uint32_t MAX_CHUNK = 128 * 1024;

using Digest = Sha256Digest;

// One chunk as the chunker cuts it.
struct ChunkCut {
  uint64_t offset = 0;  // in the stream
  uint32_t length = 0;
  Digest hash{};
  uint32_t crc = 0;  // CRC-32 of its bytes, made with the hash
};

// Cuts a byte stream into chunks (FastCDC with normalized chunking over a gear hash). Memory is
// one chunk's bytes at most; where the boundaries fall depends only on the bytes, never on how
// they are handed in.
class Chunker {
 public:
  // Called for every chunk with its bytes (valid only during the call; empty unless kept).
  using OnChunk = std::function<void(const ChunkCut&, std::string_view bytes)>;

  // Without `hash_chunks` the cuts carry no hash and no CRC-32 (a caller hashing the bytes elsewhere).
  explicit Chunker(OnChunk on_chunk, bool keep_bytes = true, bool hash_chunks = true);
  ~Chunker();
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  void feed(std::string_view data);
  // Cuts the last chunk (if any bytes are pending). The chunker can then be fed a new stream.
  void finish();
  // Turns chunk hashing on or off for the chunks that follow; called between chunks (from OnChunk).
  void set_hashing(bool on) { hash_chunks_ = on; }

 private:
  void cut();
  void add_to_digests(std::string_view piece);
  OnChunk on_chunk_;
  bool keep_bytes_;
  bool hash_chunks_;
  uint64_t offset_ = 0;  // stream offset of the current chunk
  uint32_t length_ = 0;  // bytes of the current chunk so far
  uint64_t hash_ = 0;    // gear hash
  std::string bytes_;    // the current chunk, when kept
  Sha256 sha_;           // of the current chunk, one context for every chunk
  uint32_t crc_ = 0;     // of the current chunk
};

// The CRC-32 of two pieces back to back, from the CRC-32 of each and the second one's length.
uint32_t crc32_of_both(uint32_t first, uint32_t second, uint64_t second_length);

// Where a chunk boundary falls, for a whole buffer: the lengths of its chunks in order.
std::vector<uint32_t> chunk_lengths(std::string_view data);

// ---- A whole file on several threads ----------------------------------------------------------

// Fills `buffer` with the `length` bytes at `offset`: all of them, or why not.
using ReadAt = std::function<Result<void, std::string>(char* buffer, std::size_t length, uint64_t offset)>;

struct FileChunking {
  unsigned threads = 1;                     // the calling one included
  uint64_t segment_size = 4 * 1024 * 1024;  // one thread's share at a time
  uint64_t overlap = 2 * MAX_CHUNK;         // chunked past a segment's end to meet the next one
  std::function<bool()> stopped;            // asked between segments; may be empty
  // The file's cuts in order, as soon as the segments they depend on are done: each call gives the
  // ones after the last call's. Called by one thread at a time, from any; may be empty.
  std::function<void(const ChunkCut* cuts, std::size_t count)> on_chain;
};

// The cuts, with their hashes and CRC-32s, that one Chunker fed the whole file makes. Each segment is chunked
// on some thread from its own start; a boundary depends only on the one before it, so the file's
// chain of boundaries takes over a segment's cuts at the first boundary both have. Where they have
// none (long runs without a boundary), this thread chunks on from the chain's last boundary.
// Memory: one 1 MiB buffer per thread and the cuts.
Result<std::vector<ChunkCut>, std::string> chunk_file(uint64_t file_size, const ReadAt& read_at,
                                                      const FileChunking& how);

// ---- Index ("sig_url") -------------------------------------------------------------------------

// A pack is named by the SHA-256 of its content: "{hex}.pack" beside the pack_url.
struct IndexChunk {
  Digest hash{};
  uint32_t length = 0;         // raw bytes
  uint32_t stored_length = 0;  // bytes in the pack (one zstd frame)
  uint32_t pack = 0;           // position in the index's pack table
  uint64_t offset = 0;         // in the pack, counted from the start of chunk data (data_offset)
};

struct Index {
  uint64_t file_size = 0;
  std::vector<Digest> packs;
  std::vector<IndexChunk> chunks;  // in file order
};

inline constexpr std::size_t INDEX_HEADER_SIZE = 40;
inline constexpr std::size_t INDEX_PACK_SIZE = 32;
inline constexpr std::size_t INDEX_CHUNK_SIZE = 52;
inline constexpr uint32_t MAX_PACKS = 4096;

// The largest index a file of this size can have; anything longer is refused unread.
uint64_t max_index_size(uint64_t file_size);
// The most a chunk's stored form may take in a pack.
uint32_t max_stored_length();

std::string write_index(const Index& index);
// Hostile input: every count and length is checked before anything is allocated, the chunks must
// add up to the file size, lie within their pack and not overlap.
Result<Index, std::string> read_index(std::string_view bytes);

// ---- Packs ("pack_url") ------------------------------------------------------------------------

inline constexpr std::size_t PACK_HEADER_SIZE = 16;  // the list's "data_offset"
std::string pack_header();

// One chunk's stored form: a zstd frame of it.
Result<std::string, std::string> compress_chunk(std::string_view raw, int level);
// Unpacks a stored chunk into exactly `length` bytes and checks it against its hash.
Result<std::string, std::string> expand_chunk(std::string_view stored, uint32_t length, const Digest& hash);

}  // namespace launcher::delta
