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

namespace {

// The file's chain of cuts, followed as segments come in: always from some segment's cuts (or a
// stretch chunked here), switching to the segment a boundary falls in as soon as that segment's
// own chain has the same boundary. It moves on only where the segments it needs are done, so the
// cuts it gives are final.
class Stitch {
 public:
  Stitch(uint64_t file_size, uint64_t segment, uint64_t overlap, const ReadAt& read_at,
         std::vector<std::vector<ChunkCut>>& segments)
      : file_size_(file_size),
        segment_(segment),
        overlap_(overlap),
        read_at_(read_at),
        segments_(segments),
        done_(segments.size(), false),
        buffer_(PIECE_SIZE),
        chain_(&segments.front()) {}

  // Segment k's cuts are in; the chain goes as far as the segments done allow.
  Result<void, std::string> segment_done(std::size_t k, const FileChunking& how) {
    done_[k] = true;
    const std::size_t before = out_.size();
    while (pos_ < file_size_) {
      const std::size_t k_at = static_cast<std::size_t>(pos_ / segment_);
      if (k_at != current_) {
        if (!done_[k_at]) break;  // whether the chain switches there is not known yet
        if (const auto at = cut_at(segments_[k_at], pos_)) {
          chain_ = &segments_[k_at];
          current_ = k_at;
          i_ = *at;
        }
      }
      if (i_ >= chain_->size()) {
        if (how.stopped && how.stopped()) return unexpected(std::string("stopped"));
        auto cuts = chunk_from(pos_, std::min(file_size_, pos_ + segment_ + overlap_), file_size_, read_at_, buffer_);
        if (!cuts) return unexpected(std::move(cuts).error());
        own_ = std::move(*cuts);
        chain_ = &own_;
        current_ = segments_.size();
        i_ = 0;
      }
      const ChunkCut& cut = (*chain_)[i_++];
      out_.push_back(cut);
      pos_ = cut.offset + cut.length;
    }
    if (how.on_chain && out_.size() > before) how.on_chain(out_.data() + before, out_.size() - before);
    return {};
  }

  bool complete() const { return pos_ >= file_size_; }
  std::vector<ChunkCut> take() { return std::move(out_); }

 private:
  const uint64_t file_size_;
  const uint64_t segment_;
  const uint64_t overlap_;
  const ReadAt& read_at_;
  std::vector<std::vector<ChunkCut>>& segments_;
  std::vector<bool> done_;
  std::vector<char> buffer_;
  const std::vector<ChunkCut>* chain_;
  std::vector<ChunkCut> out_;
  std::vector<ChunkCut> own_;  // a stretch chunked here, where no segment met the chain
  std::size_t current_ = 0;    // the segment `chain_` is, or the segment count for `own_`
  std::size_t i_ = 0;
  uint64_t pos_ = 0;
};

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
  // The chain is followed by whichever thread has just finished a segment, one at a time.
  std::mutex stitch_mutex;
  Stitch stitch(file_size, segment, overlap, read_at, segments);
  auto fail = [&](std::string why) {
    std::lock_guard lock(error_mutex);
    if (!error) error = std::move(why);
    quit = true;
  };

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
      if (!cuts) return fail(std::move(cuts).error());
      std::lock_guard lock(stitch_mutex);
      segments[k] = std::move(*cuts);
      if (auto followed = stitch.segment_done(k, how); !followed) return fail(std::move(followed).error());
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
  if (quit.load() || !stitch.complete()) return unexpected(std::string("stopped"));
  return stitch.take();
}

}  // namespace launcher::delta
