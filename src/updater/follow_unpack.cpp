#include "updater/follow_unpack.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "common/text.h"
#include "net/job_error.h"
#include "platform/file.h"
#include "updater/byte_counts.h"
#include "updater/download.h"
#include "updater/relative_path.h"
#include "updater/staging.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t FOLLOWER_STACK_SIZE = 1024 * 1024;
constexpr std::size_t BUFFER_SIZE = 262144;
constexpr uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr uint16_t METHOD_STORED = 0;
constexpr uint16_t METHOD_DEFLATED = 8;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;
constexpr uint32_t SIZE_IN_ZIP64 = 0xFFFFFFFF;

uint64_t le(const uint8_t* b, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

void take_back(int64_t bytes, DownloadJob& job, ProgressCounters& counters) {
  if (bytes <= 0) return;
  job.extracted.fetch_sub(bytes);
  replace_share(counters.extracted_bytes, bytes, 0);
}

}  // namespace

// A range of the part file to drop from the page cache once a buffer is written.
struct PartRelease {
  uint64_t from = 0;
  uint64_t to = 0;
};

// The staging file's writes and its checksums, each on a thread of their own a few buffers behind
// the follower: on a large file the copy into the page cache is about half of the follower's work
// and the SHA-256 more than the rest of it. The follower fills the current buffer and hands it
// over; the writing thread and the checking thread each take the buffers in order, and a buffer is
// filled again once both are done with it. Without a thread its part is done at once. Each write
// hands the file's data to the disk as it grows (platform::WriteBehind). The writing thread also
// drops the part file's bytes the follower has read from the page cache (see Run::release_read):
// that costs about a tenth of the follower's time, which sets the pace.
class StagedWriter {
 public:
  StagedWriter() {
    for (auto& slot : slots_) slot = std::make_unique_for_overwrite<uint8_t[]>(BUFFER_SIZE);
  }
  ~StagedWriter() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    if (writer_.started()) writer_.join();
    if (checker_.started()) checker_.join();
  }
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;

  void start() {
    writer_ = platform::spawn("unpack-write", THREAD_STACK_SIZE, [this] { write_queued(); });
    checker_ = platform::spawn("unpack-check", THREAD_STACK_SIZE, [this] { check_queued(); });
  }

  // Where the writes go from now on, the part file whose ranges are dropped and the hash the
  // written bytes go into beside the CRC-32, which starts over; only while nothing is queued
  // (after drain()).
  void write_to(platform::File* out, platform::File* part, Sha256* hash) {
    std::lock_guard lock(mutex_);
    out_ = out;
    part_ = part;
    hash_ = hash;
    crc_ = 0;
    write_back_ = {};
    failed_ = false;
  }

  // The buffer to fill next (BUFFER_SIZE bytes); waits for a free one.
  uint8_t* current() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return handed_ - std::min(written_, checked_) < SLOTS; });
    return slots_[handed_ % SLOTS].get();
  }

  // Hands over the first `size` bytes of the current buffer, and the part file's range to drop
  // after them. False once a write failed.
  bool hand_over(std::size_t size, PartRelease release = {}) {
    const std::size_t slot = handed_ % SLOTS;
    if (!checker_.started()) check(slots_[slot].get(), size);
    bool written = true;
    if (!writer_.started()) {
      written = !failed_ && write(slots_[slot].get(), size);
      drop(release);
    }
    {
      std::lock_guard lock(mutex_);
      if (!written) failed_ = true;
      if (failed_) return false;
      sizes_[slot] = size;
      releases_[slot] = release;
      ++handed_;
      if (!writer_.started()) written_ = handed_;
      if (!checker_.started()) checked_ = handed_;
    }
    changed_.notify_all();
    return true;
  }

  // Waits until every handed-over buffer is written and checked. False when a write failed.
  bool drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_ == handed_ && checked_ == handed_; });
    return !failed_;
  }

  // The CRC-32 of what was handed over since write_to(); after drain().
  uint32_t crc() {
    std::lock_guard lock(mutex_);
    return crc_;
  }

 private:
  // Enough that neither thread waits for the other on a brief stall.
  static constexpr std::size_t SLOTS = 8;
  static constexpr std::size_t THREAD_STACK_SIZE = 256 * 1024;

  bool write(const uint8_t* data, std::size_t size) {
    return out_->write_all(data, size) && write_back_.wrote(*out_, size);
  }

  void check(const uint8_t* data, std::size_t size) {
    crc_ = crc32_gzip_refl(crc_, data, size);
    if (hash_ != nullptr) hash_->add(data, size);
  }

  // A failure only leaves the pages in the cache.
  void drop(PartRelease release) {
    if (release.to > release.from && part_ != nullptr && part_->is_open()) {
      (void)part_->release_cached(release.from, release.to - release.from);
    }
  }

  void write_queued() {
    consume_queued(written_, [&](std::size_t slot, bool skip) {
      const bool ok = skip || write(slots_[slot].get(), sizes_[slot]);
      drop(releases_[slot]);
      return ok;
    });
  }

  // crc_ and *hash_ are touched only here while buffers are queued; drain() orders them before
  // the follower reads them.
  void check_queued() {
    consume_queued(checked_, [&](std::size_t slot, bool skip) {
      if (!skip) check(slots_[slot].get(), sizes_[slot]);  // a file whose write failed is given up
      return true;
    });
  }

  // Each queued buffer in turn, from `position` (under mutex_) up to what is handed over, outside
  // the lock; `step(slot, skip)` is told when the file has failed already and says whether its own
  // part went well. Returns once quit_ is set and everything handed over is done.
  template <typename Step>
  void consume_queued(uint64_t& position, Step step) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || position < handed_; });
      if (position == handed_) return;
      const std::size_t slot = position % SLOTS;
      const bool skip = failed_;
      lock.unlock();
      const bool ok = step(slot, skip);
      lock.lock();
      if (!ok) failed_ = true;
      ++position;
      changed_.notify_all();
    }
  }

  std::array<std::unique_ptr<uint8_t[]>, SLOTS> slots_;
  std::array<std::size_t, SLOTS> sizes_{};
  std::array<PartRelease, SLOTS> releases_{};
  platform::ThreadHandle writer_;
  platform::ThreadHandle checker_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  platform::File* out_ = nullptr;
  platform::File* part_ = nullptr;    // opened by the follower before it reads, closed after drain()
  Sha256* hash_ = nullptr;            // the follower's, set again before each staging file
  uint32_t crc_ = 0;                  // on the checking thread
  platform::WriteBehind write_back_;  // of *out_, on the writing thread
  // Buffers handed over, written and checked so far: buffer n is slot n % SLOTS.
  uint64_t handed_ = 0;
  uint64_t written_ = 0;
  uint64_t checked_ = 0;
  bool failed_ = false;
  bool quit_ = false;
};

void discard_followed(FollowedEntry& entry, DownloadJob& job, ProgressCounters& counters) {
  if (entry.settled) return;
  entry.settled = true;
  remove_file_retrying(entry.staged);
  take_back(static_cast<int64_t>(entry.size), job, counters);
}

// One follower thread's state: read by the owner only after the thread ended.
struct PartFollower::Run {
  enum class End { Done, GiveUp, Restart, Stopped };

  Run(DownloadJob& job_, ProgressCounters& counters_, PartGrowth& growth_, std::stop_token stop_, fs::path staged_)
      : job(job_), counters(counters_), growth(growth_), stop(std::move(stop_)), staged(std::move(staged_)) {}

  DownloadJob& job;
  ProgressCounters& counters;
  PartGrowth& growth;
  std::stop_token stop;
  fs::path staged;
  std::optional<FollowedEntry> result;

  // Per attempt: the part file as read so far, and the staging file.
  platform::File part;
  int64_t read_to = 0;
  int64_t released = 0;    // [0, released) of the part file read and dropped (or to be) from the page cache
  PartRelease to_release;  // not yet handed to the writing thread
  uint64_t generation = 0;
  platform::File out;
  int64_t counted = 0;
  uint32_t crc = 0;
  std::optional<Sha256> hash;
  std::unique_ptr<uint8_t[]> input;
  std::unique_ptr<StagedWriter> behind;
  std::unique_ptr<inflate_state> inflater;

  void operator()() {
    input = std::make_unique_for_overwrite<uint8_t[]>(BUFFER_SIZE);
    behind = std::make_unique<StagedWriter>();
    behind->start();
    for (;;) {
      const End end = attempt();
      if (end == End::Done) return;
      behind->drain();
      part = {};
      out = {};
      take_back(counted, job, counters);
      counted = 0;
      if (end != End::Restart) {
        remove_file_retrying(staged);
        return;
      }
    }
  }

  // `want` bytes of the part file (fewer only at the end of a finished download), from where the
  // last read ended; waits for the download to write them. GiveUp past the end.
  End fill(uint8_t* buffer, std::size_t want, std::size_t& got) {
    got = 0;
    for (;;) {
      if (stop.stop_requested()) return End::Stopped;
      const PartGrowth::View view = growth.now();
      if (view.generation != generation) return End::Restart;
      // Read in whole buffers while the download goes on: one read and one wake-up per buffer,
      // not per piece the connection delivers.
      const bool enough = view.length - read_to >= static_cast<int64_t>(want) || (view.ended && view.length > read_to);
      if (enough) {
        if (!part.is_open()) {
          auto opened = platform::File::open(job.part_path, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
          if (!opened) return End::GiveUp;
          part = std::move(*opened);
        }
        const auto n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(want), view.length - read_to));
        while (got < n) {
          auto r = part.read(buffer + got, n - got);
          // Shorter than the download said: it started over, or something else cut the file.
          if (!r || *r == 0) return growth.now().generation != generation ? End::Restart : End::GiveUp;
          got += *r;
        }
        // The part file may have started over while it was read: those bytes are not trusted.
        if (growth.now().generation != generation) return End::Restart;
        read_to += static_cast<int64_t>(got);
        release_read();
        return End::Done;
      }
      if (view.ended) return End::GiveUp;
      if (!growth.wait_beyond(read_to + static_cast<int64_t>(want) - 1, generation, stop)) return End::Stopped;
    }
  }

  // The part file's bytes read well behind `read_to` leave the page cache once the disk has them
  // (the download started their write-back as each chunk became whole): the package is not read
  // again unless the follower's work is not adopted, and the cache does not grow by its size. The
  // lag keeps the wait for write-backs long started. The writing thread drops them with the next
  // buffer it writes.
  void release_read() {
    constexpr auto STEP = static_cast<int64_t>(platform::WriteBehind::WRITE_BEHIND_STEP);
    constexpr auto LAG = static_cast<int64_t>(platform::WriteBehind::RECYCLE_LAG);
    constexpr int64_t ALIGNMENT = 64 * 1024;
    const int64_t until = (read_to - LAG) & ~(ALIGNMENT - 1);
    if (until - released < STEP) return;
    if (to_release.to == to_release.from) to_release.from = static_cast<uint64_t>(released);
    to_release.to = static_cast<uint64_t>(until);
    released = until;
  }

  End read_exact(uint8_t* buffer, std::size_t size) {
    std::size_t have = 0;
    while (have < size) {
      std::size_t got = 0;
      if (End e = fill(buffer + have, size - have, got); e != End::Done) return e;
      have += got;
    }
    return End::Done;
  }

  // Hands over the first `size` bytes of the current write buffer to be written and checked.
  End write(std::size_t size, uint64_t& written) {
    const PartRelease release = std::exchange(to_release, {});
    if (!behind->hand_over(size, release)) return End::GiveUp;
    written += size;
    job.extracted.fetch_add(static_cast<int64_t>(size));
    counters.extracted_bytes.fetch_add(size);
    counted += static_cast<int64_t>(size);
    return End::Done;
  }

  End attempt() {
    const PartGrowth::View start = growth.now();
    generation = start.generation;
    read_to = 0;
    released = 0;
    to_release = {};
    crc = 0;
    hash.reset();
    if (job.sha256) hash.emplace();

    uint8_t header[LOCAL_HEADER_SIZE];
    if (End e = read_exact(header, LOCAL_HEADER_SIZE); e != End::Done) return e;
    if (le(header, 4) != LOCAL_HEADER_SIGNATURE) return End::GiveUp;
    const auto flags = static_cast<uint16_t>(le(header + 6, 2));
    const auto method = static_cast<uint16_t>(le(header + 8, 2));
    const auto header_crc = static_cast<uint32_t>(le(header + 14, 4));
    uint64_t compressed = le(header + 18, 4);
    uint64_t size = le(header + 22, 4);
    const std::size_t name_length = le(header + 26, 2);
    const std::size_t extra_length = le(header + 28, 2);
    const bool described_after = (flags & FLAG_DATA_DESCRIPTOR) != 0;
    if ((flags & FLAG_ENCRYPTED) != 0) return End::GiveUp;
    if (method != METHOD_STORED && method != METHOD_DEFLATED) return End::GiveUp;
    if (method == METHOD_STORED && described_after) return End::GiveUp;

    std::string fields(name_length + extra_length, '\0');
    if (End e = read_exact(reinterpret_cast<uint8_t*>(fields.data()), fields.size()); e != End::Done) return e;
    std::string name = fields.substr(0, name_length);
    // Only the listed file is worth following: any other first entry goes the normal way.
    auto resolved = resolve_relative_path(job.job_dir, name);
    if (!resolved || !ascii_iequals(resolved->relative, job.relative_path)) return End::GiveUp;

    if (!described_after && (compressed == SIZE_IN_ZIP64 || size == SIZE_IN_ZIP64)) {
      const auto* extra = reinterpret_cast<const uint8_t*>(fields.data() + name_length);
      bool found = false;
      for (std::size_t at = 0; at + 4 <= extra_length;) {
        const uint64_t id = le(extra + at, 2);
        const std::size_t length = le(extra + at + 2, 2);
        if (at + 4 + length > extra_length) break;
        if (id == ZIP64_EXTRA_ID) {
          std::size_t field = at + 4;
          const std::size_t end = field + length;
          if (size == SIZE_IN_ZIP64 && field + 8 <= end) {
            size = le(extra + field, 8);
            field += 8;
          }
          if (compressed == SIZE_IN_ZIP64 && field + 8 <= end) compressed = le(extra + field, 8);
          found = true;
          break;
        }
        at += 4 + length;
      }
      if (!found) return End::GiveUp;
    }
    const auto listed_size = static_cast<uint64_t>(job.file_size);
    if (!described_after) {
      if (size != listed_size) return End::GiveUp;
      if (job.crc32 && header_crc != *job.crc32) return End::GiveUp;
    }

    remove_unless_plain_file(staged);
    auto opened = platform::File::open(staged, platform::File::CREATE_TRUNCATE | platform::File::NO_FOLLOW);
    if (!opened) return End::GiveUp;
    out = std::move(*opened);
    behind->write_to(&out, &part, hash ? &*hash : nullptr);

    FollowedEntry entry;
    entry.staged = staged;
    entry.raw_name = std::move(name);
    entry.method = method;
    entry.data_offset = LOCAL_HEADER_SIZE + fields.size();
    const std::optional<uint64_t> compressed_limit =
        described_after ? std::nullopt : std::optional<uint64_t>(method == METHOD_STORED ? size : compressed);
    const End copied = method == METHOD_STORED ? copy_stored(listed_size, entry) : inflate(compressed_limit, entry);
    if (copied != End::Done) return copied;

    if (entry.size != listed_size) return End::GiveUp;
    // The sums are taken as the bytes are written.
    if (!behind->drain()) return End::GiveUp;
    crc = behind->crc();
    if (!described_after && crc != header_crc) return End::GiveUp;
    if (job.crc32 && crc != *job.crc32) return End::GiveUp;
    entry.crc = crc;
    if (hash) {
      entry.sha256 = hash->finish();
      if (!entry.sha256 || *entry.sha256 != *job.sha256) return End::GiveUp;
    }
    // Made durable like any unpacked file: with its batch, or by the extraction that adopts it.
    if (!out.start_writeback() || !out.close()) return End::GiveUp;
    result = std::move(entry);
    return End::Done;
  }

  End copy_stored(uint64_t size, FollowedEntry& entry) {
    while (entry.size < size) {
      std::size_t got = 0;
      const auto want = static_cast<std::size_t>(std::min<uint64_t>(BUFFER_SIZE, size - entry.size));
      if (End e = fill(behind->current(), want, got); e != End::Done) return e;
      if (End e = write(got, entry.size); e != End::Done) return e;
    }
    entry.compressed_used = entry.size;
    return End::Done;
  }

  End inflate(std::optional<uint64_t> compressed_limit, FollowedEntry& entry) {
    if (!inflater) inflater = std::make_unique_for_overwrite<inflate_state>();
    inflate_state& state = *inflater;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;
    const auto listed_size = static_cast<uint64_t>(job.file_size);
    uint64_t fed = 0;
    for (;;) {
      if (stop.stop_requested()) return End::Stopped;
      if (state.avail_in == 0) {
        std::size_t want = BUFFER_SIZE;
        if (compressed_limit) {
          // The data may not run past its recorded compressed size.
          if (fed >= *compressed_limit) return End::GiveUp;
          want = static_cast<std::size_t>(std::min<uint64_t>(want, *compressed_limit - fed));
        }
        std::size_t got = 0;
        if (End e = fill(input.get(), want, got); e != End::Done) return e;
        fed += got;
        state.next_in = input.get();
        state.avail_in = static_cast<uint32_t>(got);
      }
      // One byte more than the listed file may still take shows a stream that runs on past it.
      const uint64_t left = listed_size - entry.size;
      const std::size_t room = left < BUFFER_SIZE ? static_cast<std::size_t>(left) + 1 : BUFFER_SIZE;
      state.next_out = behind->current();
      state.avail_out = static_cast<uint32_t>(room);
      const uint32_t before_in = state.avail_in;
      if (isal_inflate(&state) < 0) return End::GiveUp;
      const std::size_t produced = room - state.avail_out;
      if (produced > left) return End::GiveUp;
      if (produced > 0) {
        if (End e = write(produced, entry.size); e != End::Done) return e;
      }
      if (state.block_state == ISAL_BLOCK_FINISH) {
        entry.compressed_used = fed - state.avail_in - static_cast<uint64_t>(state.read_in_length / 8);
        return End::Done;
      }
      if (produced == 0 && state.avail_in == before_in && state.avail_in > 0) return End::GiveUp;
    }
  }
};

std::unique_ptr<PartFollower> PartFollower::start(DownloadJob& job, ProgressCounters& counters, std::stop_token stop) {
  const int64_t size = std::max(job.total_bytes, job.package_size);
  if (size < FOLLOW_MIN_PACKAGE_SIZE || job.file_size <= 0) return nullptr;
  // A part file that is already whole is unpacked by the unpacking pool, beside other work.
  if (job.package_size > 0 && part_prefix(job) == job.package_size) return nullptr;
  auto follower = std::make_unique<PartFollower>(job, counters, std::move(stop));
  if (!follower->thread_.started()) return nullptr;
  return follower;
}

PartFollower::PartFollower(DownloadJob& job, ProgressCounters& counters, std::stop_token stop)
    : job_(job),
      counters_(counters),
      growth_(part_prefix(job)),
      run_stop_link_(stop, [this] { own_stop_.request_stop(); }),
      run_(std::make_unique<Run>(job, counters, growth_, own_stop_.get_token(),
                                 fs::path(job.part_path) += FOLLOW_SUFFIX)) {
  thread_ = platform::spawn("unpack-follow", FOLLOWER_STACK_SIZE, [run = run_.get()] { (*run)(); });
  if (!thread_.started()) joined_ = true;
}

PartFollower::~PartFollower() { stop_and_join(); }

void PartFollower::stop_and_join() {
  own_stop_.request_stop();
  growth_.ended();
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  if (run_->result) {
    discard_followed(*run_->result, job_, counters_);
    run_->result.reset();
  }
}

std::optional<FollowedEntry> PartFollower::finish() {
  growth_.ended();
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  std::optional<FollowedEntry> entry = std::move(run_->result);
  run_->result.reset();
  return entry;
}

}  // namespace launcher
