/*
 * Publishes a file as compressed chunks, and checks that published chunks rebuild it.
 * write_delta_files cuts the source into chunks, points to those the previous index already has,
 * puts the rest into at most one new pack and writes an index listing packs and chunks in file
 * order. Packs and indexes are named by the SHA-256 of their bytes, so an existing name stands for
 * the same content and is not written again. delta_names_of collects the names an index needs, for
 * use as the keep set of remove_stale_delta_files. check_delta_files goes the other way, from
 * fetched index and packs to the file's CRC-32.
 */
#include "publish/delta_files.h"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <vector>

#include "crypto/sha256.h"
#include "delta/delta.h"
#include "platform/file.h"
#include "publish/tree_files.h"

namespace launcher::publish {

namespace fs = std::filesystem;
using delta::Digest;

namespace {

constexpr int COMPRESSION_LEVEL = 9;
constexpr std::size_t READ_BUFFER_SIZE = 1024 * 1024;
// The publisher reads back only the indexes it wrote; the bound keeps a wrong file from filling memory.
constexpr std::size_t INDEX_READ_LIMIT = 256 * 1024 * 1024;

struct DigestLess {
  bool operator()(const Digest& a, const Digest& b) const { return a < b; }
};

// Where an already published chunk lies.
struct Published {
  Digest pack{};
  // Counted from the end of the pack header, so a pack's first chunk lies at 0.
  uint64_t offset = 0;
  uint32_t stored_length = 0;
};

// A file that is absent, over the limit or malformed gives nothing, without a reason. For
// write_delta_files this merely means that no chunks are reused.
std::optional<delta::Index> read_local_index(const fs::path& path) {
  auto bytes = platform::read_whole_file(path, INDEX_READ_LIMIT, platform::File::NO_FOLLOW);
  if (!bytes) return std::nullopt;
  auto index = delta::read_index(*bytes);
  if (!index) return std::nullopt;
  return std::move(*index);
}

// A chunk entry before the pack table is known: its pack is either the new one or a published one.
struct Entry {
  delta::IndexChunk chunk;
  std::optional<Digest> published_pack;  // none: the new pack
};

}  // namespace

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text is returned.
// "d/a.idx" gives "a.idx".
std::string url_file_name(const std::string& url) { return url.substr(url.rfind('/') + 1); }

Result<DeltaFiles, std::string> write_delta_files(const fs::path& source, uint64_t expected_size,
                                                  const fs::path& delta_dir,
                                                  const std::optional<std::string>& previous_index) {
  std::map<Digest, Published, DigestLess> published;
  if (previous_index) {
    if (auto before = read_local_index(delta_dir / *previous_index)) {
      for (const delta::IndexChunk& c : before->chunks) {
        // Pack numbers hold only within their own index, so the number is replaced by the pack's
        // digest here. If a hash occurs twice, its first place is kept.
        published.try_emplace(c.hash, Published{before->packs[c.pack], c.offset, c.stored_length});
      }
    }
  }

  auto in = platform::File::open(source, platform::File::READ_ONLY);
  if (!in) return unexpected(fmt::format("cannot be read: {}", in.error().message()));
  // The new pack is written under a temporary name and renamed to its digest at the end.
  const fs::path pack_tmp = delta_dir / (to_hex(sha256(source.string())).substr(0, 16) + ".pack.tmp");
  auto pack = platform::File::open(pack_tmp, platform::File::CREATE_TRUNCATE);
  if (!pack) return unexpected(fmt::format("cannot write {}: {}", pack_tmp.string(), pack.error().message()));
  Sha256 pack_sha;
  const std::string header = delta::pack_header();
  std::optional<std::string> problem;
  // Hash and file must receive the same bytes in the same order, because the digest becomes the
  // pack's name. Only the first failure is remembered.
  auto append = [&](std::string_view bytes) {
    pack_sha.add(bytes);
    if (auto w = pack->write_all(bytes); !w && !problem)
      problem = fmt::format("cannot write a pack: {}", w.error().message());
  };
  // The header counts towards the digest but not towards pack_data, which is why chunk offsets
  // start behind it.
  append(header);

  DeltaFiles out;
  std::vector<Entry> entries;
  std::map<Digest, delta::IndexChunk, DigestLess> fresh;  // chunks of the new pack, by hash
  uint64_t pack_data = 0;
  uint64_t total = 0;
  // Called for each chunk in file order. A chunk is looked up among the published ones first, then
  // among those already in the new pack, and is compressed and appended only if both lack it.
  // Every call adds an entry, even for a repeated chunk, since the entries describe the whole
  // file.
  delta::Chunker chunker([&](const delta::ChunkCut& cut, std::string_view bytes) {
    total += cut.length;
    Entry e;
    e.chunk.hash = cut.hash;
    e.chunk.length = cut.length;
    if (const auto it = published.find(cut.hash); it != published.end()) {
      e.chunk.stored_length = it->second.stored_length;
      e.chunk.offset = it->second.offset;
      e.published_pack = it->second.pack;
      ++out.chunks_reused;
    } else if (const auto f = fresh.find(cut.hash); f != fresh.end()) {
      // A repeat within this file shares the bytes already stored; its entry copies their offset
      // and lengths.
      e.chunk = f->second;
    } else if (!problem) {
      auto stored = delta::compress_chunk(bytes, COMPRESSION_LEVEL);
      if (!stored) {
        problem = stored.error();
      } else {
        e.chunk.stored_length = static_cast<uint32_t>(stored->size());
        // The offset is taken before pack_data grows: if the first chunk is stored in 700 bytes,
        // it lies at 0 and the second at 700.
        e.chunk.offset = pack_data;
        pack_data += stored->size();
        append(*stored);
        fresh.emplace(cut.hash, e.chunk);
      }
    }
    entries.push_back(e);
  });
  std::vector<char> buffer(READ_BUFFER_SIZE);
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) {
      problem = fmt::format("cannot be read: {}", n.error().message());
      break;
    }
    if (*n == 0) break;
    chunker.feed(std::string_view(buffer.data(), *n));
  }
  // Has to run before the total is compared, because bytes the chunker still holds are counted
  // only once they are cut.
  chunker.finish();
  if (!problem && total != expected_size)
    problem = fmt::format("changed while it was packed ({} bytes, not {})", total, expected_size);
  // The data is synced before the rename below, so that the digest name is not given to a pack
  // whose content has yet to reach the disk.
  if (!problem) {
    if (auto s = pack->sync(); !s) problem = fmt::format("cannot write a pack: {}", s.error().message());
  }
  if (auto c = pack->close(); !c && !problem) problem = fmt::format("cannot write a pack: {}", c.error().message());
  std::error_code ec;
  if (problem) {
    fs::remove(pack_tmp, ec);
    return unexpected(*problem);
  }

  // The pack table: the new pack first (when it holds anything), then published ones by first use.
  delta::Index index;
  index.file_size = total;
  std::map<Digest, uint32_t, DigestLess> slots;
  if (!fresh.empty()) {
    const auto pack_digest = pack_sha.finish();
    if (!pack_digest) return unexpected(std::string("cannot hash the pack"));
    const Digest digest = *pack_digest;
    out.pack_name = to_hex(digest) + ".pack";
    const fs::path final_path = delta_dir / out.pack_name;
    // A pack of this name already holds the same bytes, so the temporary one is dropped and
    // bytes_written does not grow.
    if (fs::is_regular_file(final_path, ec)) {
      fs::remove(pack_tmp, ec);
    } else {
      fs::rename(pack_tmp, final_path, ec);
      if (ec) return unexpected(fmt::format("cannot write a pack: {}", ec.message()));
      out.bytes_written += header.size() + pack_data;
    }
    // Slot 0 belongs to the new pack; the loop below relies on this when it numbers entries that
    // have no published pack.
    slots.emplace(digest, 0);
    index.packs.push_back(digest);
  } else {
    // Every chunk was reused or the file is empty, so the temporary pack holds just its header.
    fs::remove(pack_tmp, ec);
  }
  for (Entry& e : entries) {
    if (!e.published_pack) {
      e.chunk.pack = 0;
    } else {
      // A published pack gets the next free number on its first use: with a new pack present the
      // first one becomes 1 and the next 2, without one they become 0 and 1. Later chunks of the
      // same pack find the number already given.
      auto [it, added] = slots.try_emplace(*e.published_pack, static_cast<uint32_t>(index.packs.size()));
      if (added) index.packs.push_back(*e.published_pack);
      e.chunk.pack = it->second;
    }
    index.chunks.push_back(e.chunk);
  }
  if (index.packs.size() > delta::MAX_PACKS) return unexpected(std::string("its chunks lie in too many packs"));
  // With no new pack, the first published one is reported. check_delta_files needs a pack address
  // only for its folder, so any pack of the index serves. The name stays empty only when the index
  // lists no packs.
  if (out.pack_name.empty() && !index.packs.empty()) out.pack_name = to_hex(index.packs.front()) + ".pack";
  const std::string index_bytes = delta::write_index(index);
  out.index_name = to_hex(sha256(index_bytes)) + ".idx";
  if (!fs::is_regular_file(delta_dir / out.index_name, ec)) {
    if (auto w = write_new_file(delta_dir / out.index_name, index_bytes); !w) return unexpected(w.error());
    out.bytes_written += index_bytes.size();
  }
  out.chunks = index.chunks.size();
  return out;
}

// An index that cannot be read gives an empty set, which lacks even the index's own name.
std::set<std::string> delta_names_of(const fs::path& delta_dir, const std::string& index_name) {
  std::set<std::string> names;
  const auto index = read_local_index(delta_dir / index_name);
  if (!index) return names;
  names.insert(index_name);
  for (const Digest& p : index->packs) names.insert(to_hex(p) + ".pack");
  return names;
}

std::size_t remove_stale_delta_files(const fs::path& delta_dir, const std::set<std::string>& keep) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(delta_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Temporary packs end in ".pack.tmp" and so do not match; they and unrelated files are left
    // alone.
    const bool ours = name.ends_with(".idx") || name.ends_with(".pack");
    std::error_code type_ec;
    // Each entry uses its own error codes, so one that cannot be examined or removed does not end
    // the walk through "ec". Only files really removed are counted.
    if (!ours || keep.contains(name) || !it->is_regular_file(type_ec)) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

namespace {
constexpr const char* DELTA_UNREACHABLE_TEXT = "{}: the delta file {} cannot be fetched: {}";
constexpr const char* DELTA_MISSING_TEXT = "{}: the delta file {} is missing";
constexpr const char* DELTA_BAD_INDEX_TEXT = "{}: the delta index {} {}";
constexpr const char* DELTA_BAD_CHUNK_TEXT = "{}: chunk {} of the delta index {} {}";
constexpr const char* DELTA_WRONG_FILE_TEXT = "{}: the delta rebuilds CRC-32 {:08x}, the list says {:08x}";
}  // namespace

// Returns the problems found, none if the delta rebuilds the listed file. Most failures end the
// check at once, since the later steps build on the earlier ones.
std::vector<std::string> check_delta_files(const std::string& name, uint64_t size, uint32_t crc32,
                                           const std::string& index_url, const std::string& pack_url,
                                           const DeltaFetch& fetch) {
  std::vector<std::string> problems;
  auto get = [&](const std::string& url, uint64_t limit) -> std::optional<fs::path> {
    // The fetch callback tells two failures apart through this text: left empty, the file is
    // missing; filled in, it says why the file could not be fetched.
    std::string why;
    auto path = fetch(url, limit, why);
    if (!path)
      problems.push_back(why.empty() ? fmt::format(DELTA_MISSING_TEXT, name, url)
                                     : fmt::format(DELTA_UNREACHABLE_TEXT, name, url, why));
    return path;
  };
  // Derived from the listed file size, this bounds both the download and the read into memory.
  const uint64_t index_limit = delta::max_index_size(size);
  const auto index_path = get(index_url, index_limit);
  if (!index_path) return problems;
  auto bytes = platform::read_whole_file(*index_path, index_limit);
  if (!bytes) {
    problems.push_back(
        fmt::format(DELTA_BAD_INDEX_TEXT, name, index_url, "cannot be read: " + bytes.error().message()));
    return problems;
  }
  // Query and fragment are cut off before the name is compared: "ab.idx?v=1" is taken as "ab.idx".
  const std::string plain = index_url.substr(0, index_url.find_first_of("?#"));
  if (url_file_name(plain) != to_hex(sha256(*bytes)) + ".idx") {
    // The check goes on after this problem, so a further one in the same index is reported too.
    problems.push_back(fmt::format(DELTA_BAD_INDEX_TEXT, name, index_url, "does not match the digest in its name"));
  }
  auto index = delta::read_index(*bytes);
  if (!index) {
    problems.push_back(fmt::format(DELTA_BAD_INDEX_TEXT, name, index_url, "does not read: " + index.error()));
    return problems;
  }
  if (index->file_size != size) {
    problems.push_back(fmt::format(DELTA_BAD_INDEX_TEXT, name, index_url,
                                   fmt::format("is for {} bytes, the list says {}", index->file_size, size)));
    return problems;
  }

  // Each pack as far as its furthest chunk.
  std::vector<uint64_t> needed(index->packs.size(), delta::PACK_HEADER_SIZE);
  for (const delta::IndexChunk& c : index->chunks) {
    // A chunk at offset 700 with 300 stored bytes needs the header plus 1000 bytes. The largest
    // such end becomes the fetch limit for that pack.
    needed[c.pack] = std::max(needed[c.pack], delta::PACK_HEADER_SIZE + c.offset + c.stored_length);
  }
  // Only the folder of pack_url is used; the file names come from the digests in the index.
  const std::string folder = pack_url.substr(0, pack_url.rfind('/') + 1);
  std::vector<platform::File> packs;
  for (std::size_t p = 0; p < index->packs.size(); ++p) {
    const std::string url = folder + to_hex(index->packs[p]) + ".pack";
    const auto path = get(url, needed[p]);
    if (!path) return problems;
    auto file = platform::File::open(*path, platform::File::READ_ONLY);
    if (!file) {
      problems.push_back(fmt::format(DELTA_UNREACHABLE_TEXT, name, url, file.error().message()));
      return problems;
    }
    // Kept in index order, so that a chunk's pack number picks the right file below.
    packs.push_back(std::move(*file));
  }
  // The CRC is carried from chunk to chunk; as the chunks stand in file order, the end value
  // equals that of the whole file without holding it in memory.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::string stored;
  for (std::size_t i = 0; i < index->chunks.size(); ++i) {
    const delta::IndexChunk& c = index->chunks[i];
    stored.resize(c.stored_length);
    // pread takes its own position, so chunks may lie in any order within a pack.
    const ssize_t n = ::pread(packs[c.pack].descriptor(), stored.data(), stored.size(),
                              static_cast<off_t>(delta::PACK_HEADER_SIZE + c.offset));
    if (n != static_cast<ssize_t>(stored.size())) {
      problems.push_back(fmt::format(DELTA_BAD_CHUNK_TEXT, name, i, index_url, "lies beyond the end of its pack"));
      return problems;
    }
    // The expected length and hash go along, so a chunk that does not expand to them is reported
    // by its number.
    auto raw = delta::expand_chunk(stored, c.length, c.hash);
    if (!raw) {
      problems.push_back(fmt::format(DELTA_BAD_CHUNK_TEXT, name, i, index_url, raw.error()));
      return problems;
    }
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(raw->data()), static_cast<uInt>(raw->size()));
  }
  // The chunks agree with the index by now; this compares their sum with the list, which a
  // consistent index of another file of equal size would fail.
  if (static_cast<uint32_t>(crc) != crc32) {
    problems.push_back(fmt::format(DELTA_WRONG_FILE_TEXT, name, static_cast<uint32_t>(crc), crc32));
  }
  return problems;
}

}  // namespace launcher::publish
