#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "delta/delta.h"
#include "platform/thread.h"

namespace launcher::delta {

namespace {

constexpr std::size_t PIECE_SIZE = 1024 * 1024;
constexpr std::size_t HELPER_STACK_SIZE = 256 * 1024;

// The chain of cuts from `start` (taken as a boundary), each hashed, over the bytes up to `end`;
// the file's last chunk is cut when `end` is the file's end.
Result<std::vector<ChunkCut>, std::string> chunk_from(uint64_t start, uint64_t end, uint64_t file_size,
                                                      const ReadAt& read_at, std::vector<char>& buffer) {
  std::vector<ChunkCut> cuts;
  Chunker chunker(
      [&cuts, start](const ChunkCut& c, std::string_view) {
        cuts.push_back(ChunkCut{start + c.offset, c.length, c.hash, c.crc});
      },
      false, true);
  for (uint64_t at = start; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), end - at));
    if (auto read = read_at(buffer.data(), n, at); !read) return unexpected(std::move(read).error());
    chunker.feed(std::string_view(buffer.data(), n));
    at += n;
  }
  if (end == file_size) chunker.finish();
  return cuts;
}

// Where the cut starting at `offset` is, when the chain has a boundary there.
std::optional<std::size_t> cut_at(const std::vector<ChunkCut>& cuts, uint64_t offset) {
  const auto it = std::lower_bound(cuts.begin(), cuts.end(), offset,
                                   [](const ChunkCut& c, uint64_t value) { return c.offset < value; });
  if (it == cuts.end() || it->offset != offset) return std::nullopt;
  return static_cast<std::size_t>(it - cuts.begin());
}

}  // namespace

Result<std::vector<ChunkCut>, std::string> chunk_file(uint64_t file_size, const ReadAt& read_at,
                                                      const FileChunking& how) {
  if (file_size == 0) return std::vector<ChunkCut>{};
  const uint64_t segment = std::max<uint64_t>(how.segment_size, MAX_CHUNK);
  const uint64_t overlap = std::max<uint64_t>(how.overlap, MAX_CHUNK);
  const std::size_t count = static_cast<std::size_t>((file_size + segment - 1) / segment);
  std::vector<std::vector<ChunkCut>> segments(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> quit{false};
  std::mutex error_mutex;
  std::optional<std::string> error;

  auto work = [&] {
    std::vector<char> buffer(PIECE_SIZE);
    for (;;) {
      if (quit.load() || (how.stopped && how.stopped())) {
        quit = true;
        return;
      }
      const std::size_t k = next.fetch_add(1);
      if (k >= count) return;
      const uint64_t start = k * segment;
      const uint64_t end = std::min(file_size, start + segment + overlap);
      auto cuts = chunk_from(start, end, file_size, read_at, buffer);
      if (!cuts) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::move(cuts).error();
        quit = true;
        return;
      }
      segments[k] = std::move(*cuts);
    }
  };
  std::vector<platform::ThreadHandle> helpers;
  const unsigned wanted = std::min<std::size_t>(std::max(how.threads, 1u), count);
  for (unsigned t = 1; t < wanted; ++t) {
    auto helper = platform::spawn("delta-chunk", HELPER_STACK_SIZE, work);
    if (helper.started()) helpers.push_back(std::move(helper));
  }
  work();
  for (auto& helper : helpers) helper.join();
  if (error) return unexpected(std::move(*error));
  if (quit.load()) return unexpected(std::string("stopped"));

  // The file's chain: always from some segment's cuts (or a stretch chunked here), switching to the
  // segment a boundary falls in as soon as that segment's own chain has the same boundary.
  std::vector<ChunkCut> out;
  std::vector<char> buffer(PIECE_SIZE);
  std::vector<ChunkCut> own;  // a stretch chunked here, where no segment met the chain
  const std::vector<ChunkCut>* chain = &segments[0];
  std::size_t current = 0;  // the segment `chain` is, or count for `own`
  std::size_t i = 0;
  uint64_t pos = 0;
  while (pos < file_size) {
    const std::size_t k = static_cast<std::size_t>(pos / segment);
    if (const auto at = k != current ? cut_at(segments[k], pos) : std::nullopt) {
      chain = &segments[k];
      current = k;
      i = *at;
    } else if (i >= chain->size()) {
      if (how.stopped && how.stopped()) return unexpected(std::string("stopped"));
      auto cuts = chunk_from(pos, std::min(file_size, pos + segment + overlap), file_size, read_at, buffer);
      if (!cuts) return unexpected(std::move(cuts).error());
      own = std::move(*cuts);
      chain = &own;
      current = count;
      i = 0;
    }
    const ChunkCut& cut = (*chain)[i++];
    out.push_back(cut);
    pos = cut.offset + cut.length;
  }
  return out;
}

}  // namespace launcher::delta
