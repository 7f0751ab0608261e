#include "updater/delta_update.h"

#include <fmt/format.h>
#include <isa-l/crc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crypto/sha256.h"
#include "delta/delta.h"
#include "net/api_headers.h"
#include "platform/file.h"
#include "platform/file_times.h"
#include "platform/thread.h"
#include "updater/byte_counts.h"
#include "updater/download.h"
#include "updater/staging.h"

namespace launcher {

namespace fs = std::filesystem;
using delta::Digest;
using delta::Index;
using delta::IndexChunk;

namespace {

constexpr const char* DELTA_FALLBACK_TEXT = "{}: fark güncellemesi kullanılamadı, dosyanın tamamı indiriliyor";
constexpr const char* DELTA_FALLBACK_LOG = "[DELTA_FALLBACK] {}: {}";
constexpr const char* CHUNK_STORE_DIR = "_update";  // no package entry may start with it
constexpr const char* CHUNK_STORE_FILE = "chunks";
constexpr std::size_t RECORD_HEADER_SIZE = 36;  // hash and length before each stored chunk

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t v = 0;
    std::memcpy(&v, d.data(), sizeof v);
    return v;
  }
};
struct Place {
  uint64_t offset = 0;
  uint32_t length = 0;
};
using Places = std::unordered_map<Digest, Place, DigestHash>;

// Why the delta could not be used, or that the run stopped.
struct Failure {
  std::string reason;
  bool cancelled = false;
};
Failure failure(std::string reason) { return Failure{std::move(reason), false}; }
Failure stopped() { return Failure{{}, true}; }

Result<void, Failure> read_exact_at(int fd, char* buffer, std::size_t size, uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return unexpected(
          failure(n == 0 ? "file ended early" : io_message(std::error_code(errno, std::generic_category()))));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// The last path segment of an address, without its query.
std::string_view file_name_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.rfind('/') + 1);
}

bool applicable(const DownloadJob& job) {
  if (!job.delta || job.delta->mode != delta::MODE) return false;
  if (job.delta->data_offset != static_cast<int64_t>(delta::PACK_HEADER_SIZE)) return false;
  if (job.file_size <= 0 || !platform::is_plain_file(job.target_path)) return false;
  // A package download under way is nearer its end than any delta.
  const auto part = platform::link_facts(job.part_path);
  return !part || part->size == 0;
}

// How many threads chunk and hash the old copy: most cores, leaving one to the rest of the run.
constexpr unsigned MAX_DIGEST_THREADS = 12;
unsigned digest_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, MAX_DIGEST_THREADS);
}

// Consecutive chunks of one pack, fetched with one request.
struct Range {
  uint32_t pack = 0;
  uint64_t start = 0;   // from the pack's data offset
  uint64_t length = 0;  // the stored lengths of its chunks
  std::vector<std::size_t> chunks;
};

class DeltaUpdate {
 public:
  DeltaUpdate(DownloadJob& job, RunContext& context)
      : job_(job), context_(context), source_(*job.delta), stop_(context.stop()) {}

  // The old copy is chunked on several threads while the new file is assembled from the spans
  // whose chunks are all found so far; once the pass is over, the chunks still missing are fetched
  // and the spans waiting for them follow. A file the pass shows unchanged is never written.
  Result<FinishedJob, Failure> run() {
    auto file = platform::File::open(job_.target_path, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
    if (!file) return unexpected(failure(io_message(file.error())));
    old_file_ = std::move(*file);
    auto size = old_file_.size();
    if (!size) return unexpected(failure(io_message(size.error())));
    old_size_ = *size;
    // The old copy's pass does not need the index: it starts at once, and its first cuts wait
    // for the index to arrive.
    auto pass = platform::spawn("delta-pass", HELPER_STACK_SIZE, [this] { chunk_old_file(); });
    if (!pass.started()) return unexpected(failure("the old file's chunking could not start"));
    // Joined on every way out: the pass reads this object's state.
    struct Joined {
      DeltaUpdate& update;
      platform::ThreadHandle& thread;
      ~Joined() {
        update.quit_ = true;
        thread.join();
      }
    } joined{*this, pass};

    auto index = fetch_index();
    if (!index) return unexpected(std::move(index).error());
    index_ = std::move(*index);
    if (index_.file_size != static_cast<uint64_t>(job_.file_size)) {
      return unexpected(
          failure(fmt::format("index is for {} bytes, the list says {}", index_.file_size, job_.file_size)));
    }
    if (auto r = open_store(); !r) return unexpected(std::move(r).error());
    if (auto r = lay_out(); !r) return unexpected(std::move(r).error());

    {
      std::unique_lock lock(mutex_);
      while (!changed_ && !pass_done_ && !quit_ && !stop_.stop_requested()) changed_or_done_.wait_for(lock, WAKE);
    }
    if (stop_.stop_requested()) return unexpected(stopped());
    bool unchanged = false;
    {
      std::lock_guard lock(mutex_);
      if (problem_) return unexpected(std::move(*problem_));
      unchanged = pass_done_ && !changed_ && chain_count_ == index_.chunks.size();
    }
    if (unchanged) return keep_old_file(old_crc_);
    return assemble();
  }

 private:
  // Where each of the new file's chunks comes from.
  struct Source {
    int fd = -1;  // the old copy or the store
    uint64_t offset = 0;
  };
  // A stretch of the new file, written by one thread with one call.
  struct Span {
    std::size_t first = 0;  // its chunks: [first, end) of the index
    std::size_t end = 0;
    uint64_t offset = 0;  // in the new file
    std::size_t length = 0;
  };
  static constexpr std::size_t NONE = SIZE_MAX;
  static constexpr std::size_t SPAN_BYTES = 1024 * 1024;
  // The new file's writes take turns on the file anyway: a few threads keep them going while the
  // others read.
  static constexpr unsigned MAX_ASSEMBLY_THREADS = 4;
  static constexpr std::size_t HELPER_STACK_SIZE = 256 * 1024;
  // How long a waiting thread sleeps before it looks at the run's stop again.
  static constexpr std::chrono::milliseconds WAKE{20};
  // The old copy's pages leave the page cache in blocks this large (a whole number of pages for
  // any page size up to 64 KiB).
  static constexpr uint64_t OLD_BLOCK = 1024 * 1024;
  // The new file's pages leave it cut at a page boundary for any page size up to 64 KiB.
  static constexpr uint64_t PAGE_ALIGNMENT = 64 * 1024;

  Result<Index, Failure> fetch_index() {
    HttpRequest request;
    request.url = source_.index_url;
    request.headers = package_download_headers();
    request.abort_requested = [this] { return stop_.stop_requested(); };
    const uint64_t limit = delta::max_index_size(static_cast<uint64_t>(job_.file_size));
    auto body = context_.client.fetch_body(request, static_cast<std::size_t>(limit));
    if (stop_.stop_requested()) return unexpected(stopped());
    if (!body) {
      const FetchFailure& f = body.error();
      if (const auto* http = std::get_if<HttpError>(&f)) return unexpected(failure("index: " + http->text()));
      return unexpected(failure("index: " + std::get<IoError>(f).text));
    }
    // The index is named by its SHA-256, so a signed list vouches for it through its address.
    if (file_name_of(source_.index_url) != to_hex(sha256(body->bytes)) + ".idx") {
      return unexpected(failure("index does not match the digest in its name"));
    }
    auto index = delta::read_index(body->bytes);
    if (!index) return unexpected(failure("index: " + index.error()));
    return std::move(*index);
  }

  // The old copy, cut the same way, on several threads (this one and its helpers). Its chain of
  // cuts comes in file order as the segments are done; each chunk the index lists becomes known
  // where it lies, and whether the index lists exactly the old copy's chunks, in order, is followed
  // on the way (then the old copy's CRC-32, made from its chunks', is the file's).
  void chunk_old_file() {
    const int fd = old_file_.descriptor();
    const delta::ReadAt read_at = [fd](char* buffer, std::size_t length, uint64_t offset) -> Result<void, std::string> {
      if (auto r = read_exact_at(fd, buffer, length, offset); !r) return unexpected(std::move(r).error().reason);
      return {};
    };
    delta::FileChunking how;
    how.threads = digest_threads();
    how.stopped = [this] { return quit_.load() || stop_.stop_requested(); };
    how.on_chain = [this](const delta::ChunkCut* cuts, std::size_t count) {
      std::lock_guard lock(mutex_);
      if (laid_out_) return take_cuts(cuts, count);
      early_cuts_.insert(early_cuts_.end(), cuts, cuts + count);
    };
    // However the pass ends, the threads waiting for it learn that it has.
    struct Ended {
      DeltaUpdate& update;
      std::optional<std::string> error{"the old file's chunking ended abnormally"};
      ~Ended() {
        std::lock_guard lock(update.mutex_);
        update.pass_done_ = true;
        if (error) {
          if (!update.quit_ && !update.stop_.stop_requested() && !update.problem_) {
            update.problem_ = failure("old file: " + *error);
          }
          update.quit_ = true;
        }
        update.changed_or_done_.notify_all();
        update.work_.notify_all();
      }
    } ended{*this};
    auto cuts = delta::chunk_file(old_size_, read_at, how);
    if (cuts) {
      ended.error.reset();
    } else {
      ended.error = std::move(cuts).error();
    }
  }

  // The old copy's next cuts, once the index is laid out; under mutex_.
  void take_cuts(const delta::ChunkCut* cuts, std::size_t count) {
    const bool was_changed = changed_;
    for (std::size_t n = 0; n < count; ++n) {
      const delta::ChunkCut& c = cuts[n];
      if (!changed_) {
        const std::size_t j = chain_count_;
        changed_ = j >= index_.chunks.size() || index_.chunks[j].length != c.length || index_.chunks[j].hash != c.hash;
        old_crc_ = delta::crc32_of_both(old_crc_, c.crc, c.length);
      }
      ++chain_count_;
      chain_end_ = c.offset + c.length;
      found(c.hash, c.length, Source{old_file_.descriptor(), c.offset}, true);
    }
    if (changed_ != was_changed) changed_or_done_.notify_all();
  }

  // A chunk found in the old copy or fetched: every place the new file has it (by hash and length)
  // now knows its source, and a span whose chunks are all known is ready. Under mutex_.
  void found(const Digest& hash, uint32_t length, Source source, bool from_old) {
    const auto first = first_with_hash_.find(hash);
    if (first == first_with_hash_.end()) return;
    for (std::size_t i = first->second; i != NONE; i = next_with_hash_[i]) {
      if (known_[i] || index_.chunks[i].length != length) continue;
      known_[i] = true;
      from_old_[i] = from_old;
      sources_[i] = source;
      if (from_old) count_old_reads(source.offset, length, +1);
      if (--unknown_in_span_[span_of_[i]] == 0) {
        ready_.push_back(span_of_[i]);
        work_.notify_one();
      }
    }
  }

  // The index lists the old copy's chunks as they are, each matching its SHA-256: the installed
  // file already is the new one, as the index (which the list vouches for by its digest) describes
  // it, once its own digest agrees with the list: its CRC-32, made from its chunks', or without one
  // its SHA-256. Nothing is written; its data goes to the disk now, so that the listed time, which
  // the commit gives it, never vouches for data a power cut could take.
  Result<FinishedJob, Failure> keep_old_file(uint32_t crc) {
    if (context_.require_listed_entries && !job_.sha256) return unexpected(failure("the list gives no SHA-256"));
    if (job_.crc32 && crc != *job_.crc32) {
      return unexpected(failure(fmt::format("old file has CRC-32 {:08x}, the list says {:08x}", crc, *job_.crc32)));
    }
    if (auto checked = check_listed_sha256(old_file_.descriptor(), "old file"); !checked) {
      return unexpected(std::move(checked).error());
    }
    if (auto synced = old_file_.sync(platform::SyncKind::Ordered); !synced) {
      return unexpected(failure(io_message(synced.error())));
    }
    if (auto made = ensure_own_folder(job_.job_dir.path()); !made) return unexpected(failure(io_message(made.error())));
    remove_dir_all_retrying(delta_chunk_store(job_).parent_path());
    (void)plan_ranges();  // none: the job's share of the download becomes nothing
    job_.extracted.fetch_add(job_.file_size);
    context_.counters.extracted_bytes.fetch_add(static_cast<uint64_t>(job_.file_size));
    FinishedJob finished{&job_, {}, std::nullopt};
    if (job_.last_modified > 0) finished.retimed = FinishedJob::Retimed{job_.relative_path, job_.last_modified};
    return finished;
  }

  // Without a listed CRC-32, the listed SHA-256 (when there is one) of the whole file decides: read
  // front to back and hashed on this thread.
  Result<void, Failure> check_listed_sha256(int fd, std::string_view what) {
    if (job_.crc32 || !job_.sha256) return {};
    Sha256 sha;
    std::vector<char> buffer(SPAN_BYTES);
    const auto size = static_cast<uint64_t>(job_.file_size);
    for (uint64_t at = 0; at < size;) {
      if (stop_.stop_requested()) return unexpected(stopped());
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), size - at));
      if (auto r = read_exact_at(fd, buffer.data(), n, at); !r) return r;
      sha.add(buffer.data(), n);
      at += n;
    }
    if (sha.finish() != job_.sha256)
      return unexpected(failure(fmt::format("{} differs from the listed SHA-256", what)));
    return {};
  }

  // The chunks an earlier, interrupted run fetched: each record is checked against its hash, and
  // the store is cut after the last good one.
  Result<void, Failure> open_store() {
    const fs::path dir = delta_chunk_store(job_).parent_path();
    for (const fs::path& folder : {job_.job_dir.path(), dir}) {
      if (auto made = ensure_own_folder(folder); !made) return unexpected(failure(io_message(made.error())));
    }
    const fs::path path = delta_chunk_store(job_);
    remove_unless_plain_file(path);
    uint64_t good = 0;
    if (auto existing = platform::File::open(path, platform::File::READ_ONLY | platform::File::NO_FOLLOW)) {
      auto size = existing->size();
      const uint64_t end = size ? *size : 0;
      std::string record(RECORD_HEADER_SIZE + delta::MAX_CHUNK, '\0');
      while (end - good >= RECORD_HEADER_SIZE) {
        if (stop_.stop_requested()) return unexpected(stopped());
        if (!read_exact_at(existing->descriptor(), record.data(), RECORD_HEADER_SIZE, good)) break;
        Digest hash{};
        std::memcpy(hash.data(), record.data(), hash.size());
        const uint32_t length = get_u32(record.data() + hash.size());
        if (length == 0 || length > delta::MAX_CHUNK || end - good - RECORD_HEADER_SIZE < length) break;
        char* data = record.data() + RECORD_HEADER_SIZE;
        if (!read_exact_at(existing->descriptor(), data, length, good + RECORD_HEADER_SIZE)) break;
        if (sha256(std::string_view(data, length)) != hash) break;
        stored_.try_emplace(hash, Place{good + RECORD_HEADER_SIZE, length});
        good += RECORD_HEADER_SIZE + length;
      }
      if (good < end) {
        std::error_code ec;
        fs::resize_file(path, good, ec);
        if (ec) return unexpected(failure(io_message(ec)));
      }
    }
    store_end_ = good;
    auto store = platform::File::open(path, platform::File::APPEND | platform::File::NO_FOLLOW);
    if (!store) return unexpected(failure(io_message(store.error())));
    store_ = std::move(*store);
    auto reader = platform::File::open(path, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
    if (!reader) return unexpected(failure(io_message(reader.error())));
    store_read_ = std::move(*reader);
    return {};
  }

  std::string pack_url(uint32_t pack) const {
    const std::string& base = source_.pack_url;
    return base.substr(0, base.rfind('/') + 1) + to_hex(index_.packs[pack]) + ".pack";
  }

  // The chunks neither the old copy nor the store has, each once, merged into ranges; the job's
  // share of the download becomes what these and the stored ones take in the packs. Once the old
  // copy's pass is over, under mutex_.
  std::vector<Range> plan_ranges() {
    std::vector<std::size_t> missing;
    Places wanted;
    int64_t total = 0;
    int64_t have = 0;
    for (std::size_t i = 0; i < index_.chunks.size(); ++i) {
      const IndexChunk& c = index_.chunks[i];
      if (from_old_[i] || !wanted.try_emplace(c.hash, Place{}).second) continue;
      total = saturating_add(total, c.stored_length);
      if (stored_.contains(c.hash)) {
        have = saturating_add(have, c.stored_length);
      } else {
        missing.push_back(i);
      }
    }
    std::stable_sort(missing.begin(), missing.end(), [this](std::size_t a, std::size_t b) {
      const IndexChunk &x = index_.chunks[a], &y = index_.chunks[b];
      return x.pack != y.pack ? x.pack < y.pack : x.offset < y.offset;
    });
    std::vector<Range> ranges;
    for (const std::size_t i : missing) {
      const IndexChunk& c = index_.chunks[i];
      if (!ranges.empty()) {
        Range& last = ranges.back();
        if (last.pack == c.pack && last.start + last.length == c.offset &&
            last.length + c.stored_length <= DELTA_RANGE_LIMIT) {
          last.length += c.stored_length;
          last.chunks.push_back(i);
          continue;
        }
      }
      ranges.push_back(Range{c.pack, c.offset, c.stored_length, {i}});
    }
    ProgressCounters& counters = context_.counters;
    replace_share(counters.total_download_bytes, job_.total_bytes, total);
    job_.total_bytes = total;
    replace_share(counters.downloaded_bytes, job_.downloaded.exchange(have), have);
    return ranges;
  }

  // One request for one range; every chunk is unpacked and checked as soon as its last byte is in,
  // then kept in the store. Nothing beyond the range is read.
  Result<void, Failure> fetch_range(const Range& range) {
    const uint64_t first = static_cast<uint64_t>(source_.data_offset) + range.start;
    HttpRequest request;
    request.url = pack_url(range.pack);
    request.headers = package_download_headers();
    request.headers.emplace_back("Range", fmt::format("bytes={}-{}", first, first + range.length - 1));
    request.abort_requested = [this] { return stop_.stop_requested(); };

    std::optional<Failure> problem;
    uint64_t received = 0;
    std::size_t next = 0;
    std::string pending;
    BodySink sink;
    sink.on_response = [&](const HttpResponse& response) {
      const ContentRange answered = parse_content_range(response.header("Content-Range"));
      const auto length = parse_content_length(response.header("Content-Length"));
      if (response.status != 206 || answered.start != first ||
          (length && static_cast<uint64_t>(*length) != range.length)) {
        problem = failure(fmt::format("pack answered status {} to a range request", response.status));
        return false;
      }
      return true;
    };
    sink.on_chunk = [&](std::string_view data) {
      if (data.size() > range.length - received) {
        problem = failure("pack sent more than the range");
        return false;
      }
      received += data.size();
      context_.counters.session_bytes.fetch_add(data.size());
      while (!data.empty()) {
        const IndexChunk& c = index_.chunks[range.chunks[next]];
        const std::size_t take = std::min<std::size_t>(c.stored_length - pending.size(), data.size());
        pending.append(data.substr(0, take));
        data.remove_prefix(take);
        if (pending.size() < c.stored_length) break;
        if (auto kept = keep_chunk(c, pending); !kept) {
          problem = std::move(kept).error();
          return false;
        }
        pending.clear();
        ++next;
      }
      return true;
    };
    auto answer = context_.client.get(request, sink);
    if (stop_.stop_requested()) return unexpected(stopped());
    if (problem) return unexpected(std::move(*problem));
    if (!answer) return unexpected(failure("pack: " + answer.error().text()));
    if (answer->end == BodyEnd::Failed) return unexpected(failure("pack: " + answer->read_error->text));
    if (next != range.chunks.size()) return unexpected(failure("pack range ended early"));
    return {};
  }

  Result<void, Failure> keep_chunk(const IndexChunk& c, std::string_view stored) {
    auto raw = delta::expand_chunk(stored, c.length, c.hash);
    if (!raw) return unexpected(failure("pack: " + raw.error()));
    std::string header(reinterpret_cast<const char*>(c.hash.data()), c.hash.size());
    put_u32(header, c.length);
    if (auto w = store_.write_all(header); !w) return unexpected(failure(io_message(w.error())));
    if (auto w = store_.write_all(*raw); !w) return unexpected(failure(io_message(w.error())));
    stored_.try_emplace(c.hash, Place{store_end_ + RECORD_HEADER_SIZE, c.length});
    {
      std::lock_guard lock(mutex_);
      found(c.hash, c.length, Source{store_read_.descriptor(), store_end_ + RECORD_HEADER_SIZE}, false);
    }
    store_end_ += RECORD_HEADER_SIZE + c.length;
    job_.downloaded.fetch_add(c.stored_length);
    context_.counters.downloaded_bytes.fetch_add(c.stored_length);
    return {};
  }

  // The new file's spans of 1 MiB of its chunks, and which chunks the store already has.
  Result<void, Failure> lay_out() {
    const std::size_t count = index_.chunks.size();
    sources_.assign(count, Source{});
    known_.assign(count, false);
    from_old_.assign(count, false);
    span_of_.assign(count, 0);
    next_with_hash_.assign(count, NONE);
    first_with_hash_.reserve(count);
    uint64_t size = 0;
    for (std::size_t i = count; i-- > 0;) {
      auto [it, fresh] = first_with_hash_.try_emplace(index_.chunks[i].hash, i);
      if (!fresh) {
        next_with_hash_[i] = it->second;
        it->second = i;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const IndexChunk& c = index_.chunks[i];
      if (spans_.empty() || spans_.back().length + c.length > SPAN_BYTES) spans_.push_back(Span{i, i, size, 0});
      span_of_[i] = spans_.size() - 1;
      spans_.back().end = i + 1;
      spans_.back().length += c.length;
      size += c.length;
    }
    if (size != static_cast<uint64_t>(job_.file_size)) {
      return unexpected(failure(fmt::format("the index adds up to {} bytes, the list says {}", size, job_.file_size)));
    }
    unknown_in_span_.resize(spans_.size());
    for (std::size_t k = 0; k < spans_.size(); ++k) unknown_in_span_[k] = spans_[k].end - spans_[k].first;
    span_crcs_.assign(spans_.size(), 0);
    old_block_readers_.assign(static_cast<std::size_t>((old_size_ + OLD_BLOCK - 1) / OLD_BLOCK), 0);
    old_block_released_.assign(old_block_readers_.size(), false);
    span_written_.assign(spans_.size(), false);
    std::lock_guard lock(mutex_);
    for (const auto& [hash, place] : stored_)
      found(hash, place.length, Source{store_read_.descriptor(), place.offset}, false);
    // A copy of another size is not the new file: its spans are written as soon as they are known.
    changed_ = old_size_ != index_.file_size;
    laid_out_ = true;
    take_cuts(early_cuts_.data(), early_cuts_.size());
    early_cuts_ = {};
    return {};
  }

  // The new file in the job folder, from the old copy and the store, in 1 MiB spans on a few
  // threads, each span as soon as its chunks are known; the old copy is only read. This thread
  // also fetches the missing chunks once the old copy's pass is over. Every chunk was checked
  // against its SHA-256 from the index (which the list vouches for by its digest) as it was cut or
  // fetched, so the file is the one the index describes once the bytes read again are those: its
  // size and its CRC-32, combined from the spans', are checked against the list.
  Result<FinishedJob, Failure> assemble() {
    // A build that verifies every file takes none without its listed digest.
    if (context_.require_listed_entries && !job_.sha256) return unexpected(failure("the list gives no SHA-256"));
    const fs::path output = job_.job_dir / job_.relative_path;
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) return unexpected(failure(io_message(ec)));
    remove_unless_plain_file(output);
    auto out = platform::File::open(output, platform::File::CREATE_TRUNCATE | platform::File::NO_FOLLOW);
    if (!out) return unexpected(failure(io_message(out.error())));
    out_ = std::move(*out);

    std::vector<platform::ThreadHandle> helpers;
    const std::size_t wanted = std::min<std::size_t>(std::min(digest_threads(), MAX_ASSEMBLY_THREADS), spans_.size());
    for (std::size_t t = 1; t < wanted; ++t) {
      auto helper = platform::spawn("delta-assemble", HELPER_STACK_SIZE, [this] { assembly_work(false); });
      if (helper.started()) helpers.push_back(std::move(helper));
    }
    assembly_work(true);
    bool ended_abnormally = false;
    for (auto& helper : helpers) ended_abnormally |= !helper.join();
    if (stop_.stop_requested()) return unexpected(stopped());
    {
      std::lock_guard lock(mutex_);
      if (problem_) return unexpected(std::move(*problem_));
    }
    if (ended_abnormally) return unexpected(failure("an assembling thread ended abnormally"));
    if (spans_written_ != spans_.size()) return unexpected(failure("the assembly ended early"));

    // Made durable with its batch (GroupCommit) before a marker names it, as an unpacked file is.
    if (auto started = out_.start_writeback(); !started) return unexpected(failure(io_message(started.error())));
    if (auto closed = out_.close(); !closed) return unexpected(failure(io_message(closed.error())));
    if (!job_.crc32 && job_.sha256) {
      auto written = platform::File::open(output, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
      if (!written) return unexpected(failure(io_message(written.error())));
      if (auto checked = check_listed_sha256(written->descriptor(), "assembled file"); !checked) {
        return unexpected(std::move(checked).error());
      }
    }
    uint32_t crc = 0;
    for (std::size_t k = 0; k < spans_.size(); ++k) crc = delta::crc32_of_both(crc, span_crcs_[k], spans_[k].length);
    if (job_.crc32 && crc != *job_.crc32) {
      return unexpected(
          failure(fmt::format("assembled file has CRC-32 {:08x}, the list says {:08x}", crc, *job_.crc32)));
    }
    if (job_.last_modified > 0) {
      if (auto set = platform::set_modification_time(output, job_.last_modified); !set) {
        return unexpected(failure(io_message(set.error())));
      }
    }
    (void)store_read_.close();
    remove_dir_all_retrying(delta_chunk_store(job_).parent_path());
    return FinishedJob{&job_, {job_.relative_path}, std::nullopt};
  }

  void fail(Failure why) {
    std::lock_guard lock(mutex_);
    if (!problem_) problem_ = std::move(why);
    quit_ = true;
    work_.notify_all();
  }

  // One assembling thread: it writes the spans that are ready, in the order they became so; the
  // fetching one (the job's) also fetches the missing chunks once the old copy's pass is over.
  void assembly_work(bool fetches) {
    std::vector<char> buffer(SPAN_BYTES);
    Sha256 sha;
    for (;;) {
      std::size_t k = NONE;
      bool fetch_now = false;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (quit_ || stop_.stop_requested()) return;
          if (fetches && pass_done_ && !fetched_) {
            fetch_now = true;
            break;
          }
          if (!ready_.empty()) {
            k = ready_.front();
            ready_.pop_front();
            break;
          }
          // The fetching thread stays for the end of the pass even when every span is written:
          // the job's share of the download is settled then.
          if (spans_written_ == spans_.size() && (!fetches || fetched_)) return;
          work_.wait_for(lock, WAKE);
        }
      }
      if (fetch_now) {
        if (auto r = fetch_missing(); !r) return fail(std::move(r).error());
        continue;
      }
      if (auto r = write_span(k, buffer.data(), sha); !r) return fail(std::move(r).error());
    }
  }

  // After the old copy's pass: the chunks it lacks, from the store or the packs.
  Result<void, Failure> fetch_missing() {
    std::vector<Range> ranges;
    {
      std::lock_guard lock(mutex_);
      ranges = plan_ranges();
    }
    for (const Range& range : ranges) {
      if (stop_.stop_requested()) return unexpected(stopped());
      if (auto r = fetch_range(range); !r) return r;
    }
    if (auto closed = store_.close(); !closed) return unexpected(failure(io_message(closed.error())));
    std::lock_guard lock(mutex_);
    fetched_ = true;
    for (const std::size_t unknown : unknown_in_span_) {
      if (unknown != 0) return unexpected(failure("a chunk was neither found nor fetched"));
    }
    return {};
  }

  Result<void, Failure> write_span(std::size_t k, char* buffer, Sha256& sha) {
    const Span& span = spans_[k];
    const int store_fd = store_read_.descriptor();
    // Chunks that lie back to back in their source are read with one call.
    std::size_t used = 0;
    for (std::size_t i = span.first; i < span.end;) {
      const Source& from = sources_[i];
      std::size_t length = 0;
      std::size_t j = i;
      while (j < span.end && sources_[j].fd == from.fd && sources_[j].offset == from.offset + length) {
        length += index_.chunks[j].length;
        ++j;
      }
      if (auto r = read_exact_at(from.fd, buffer + used, length, from.offset); !r) return r;
      used += length;
      i = j;
    }
    // Every chunk was checked against its SHA-256 as it was cut or fetched. The listed CRC-32 shows
    // that the bytes read again are those; without one, each chunk is checked once more here.
    if (!job_.crc32) {
      std::size_t at = 0;
      for (std::size_t i = span.first; i < span.end; ++i) {
        const IndexChunk& c = index_.chunks[i];
        sha.add(buffer + at, c.length);
        if (sha.finish() != c.hash) {
          return unexpected(failure(sources_[i].fd == store_fd ? "chunk store changed" : "old file changed"));
        }
        at += c.length;
      }
    }
    span_crcs_[k] = crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(buffer), used);
    {
      // The file system takes one write into a file at a time anyway: the others wait here asleep
      // instead of spinning on its lock.
      std::lock_guard writing(write_mutex_);
      if (auto w = out_.write_all_at(span.offset, buffer, used); !w) return unexpected(failure(io_message(w.error())));
    }
    job_.extracted.fetch_add(static_cast<int64_t>(used));
    context_.counters.extracted_bytes.fetch_add(used);
    // Each span goes to the disk as soon as it is written, so the sync before the commit finds
    // little left to write, and its pages leave the page cache once the spans written after it
    // add up to a few write-back steps: the new file's writes reuse that memory instead of
    // growing the cache.
    if (auto b = out_.start_writeback(span.offset, used); !b) return unexpected(failure(io_message(b.error())));
    std::vector<std::size_t> recycle;
    std::vector<std::pair<uint64_t, uint64_t>> old_release;
    {
      std::lock_guard lock(mutex_);
      span_written_[k] = true;
      ++spans_written_;
      written_order_.push_back(k);
      recycle_bytes_ += used;
      while (recycle_bytes_ - spans_[written_order_.front()].length >= platform::WriteBehind::RECYCLE_LAG) {
        recycle_bytes_ -= spans_[written_order_.front()].length;
        recycle.push_back(written_order_.front());
        written_order_.pop_front();
      }
      for (std::size_t i = span.first; i < span.end; ++i) {
        if (from_old_[i]) count_old_reads(sources_[i].offset, index_.chunks[i].length, -1);
      }
      old_release = old_copy_release();
      if (spans_written_ == spans_.size()) work_.notify_all();
    }
    for (const std::size_t r : recycle) {
      // Whole pages only: a page shared with a neighbour span may not be written yet.
      const uint64_t from = (spans_[r].offset + PAGE_ALIGNMENT - 1) & ~(PAGE_ALIGNMENT - 1);
      const uint64_t to = (spans_[r].offset + spans_[r].length) & ~(PAGE_ALIGNMENT - 1);
      if (to > from) {
        if (auto b = out_.release_cached(from, to - from); !b) return unexpected(failure(io_message(b.error())));
      }
    }
    // Only the cache goes (the file is unchanged), so a failure here changes nothing.
    for (const auto& [from, length] : old_release) (void)old_file_.release_cached(from, length);
    return {};
  }

  // How many chunks of the spans not yet written read each block of the old copy; under mutex_.
  void count_old_reads(uint64_t offset, uint32_t length, int change) {
    if (length == 0) return;
    for (uint64_t b = offset / OLD_BLOCK; b <= (offset + length - 1) / OLD_BLOCK && b < old_block_readers_.size();
         ++b) {
      old_block_readers_[b] += change;
      if (change < 0 && old_block_readers_[b] == 0) old_block_idle_.push_back(static_cast<std::size_t>(b));
    }
  }

  // A block of the old copy that no span still to write reads, and that lies before where the pass
  // has come to (the chunks found from now on lie past it), is read no more: its pages leave the
  // page cache, beside the other spans' work, so the new file's writes reuse that memory and the
  // rename over the old copy at the commit has fewer pages to drop. The ranges to release, whole
  // blocks merged where they touch; under mutex_.
  std::vector<std::pair<uint64_t, uint64_t>> old_copy_release() {
    const uint64_t settled = pass_done_ ? old_size_ : std::min(chain_end_, old_size_);
    const std::size_t blocks = old_block_readers_.size();
    // Blocks the pass has gone past since the last look: the spans that read them are counted.
    for (; old_block_scan_ < blocks && std::min((old_block_scan_ + 1) * OLD_BLOCK, old_size_) <= settled;
         ++old_block_scan_) {
      if (old_block_readers_[old_block_scan_] == 0) old_block_idle_.push_back(old_block_scan_);
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::sort(old_block_idle_.begin(), old_block_idle_.end());
    for (const std::size_t b : old_block_idle_) {
      if (old_block_released_[b] || old_block_readers_[b] != 0) continue;
      if (b >= old_block_scan_) continue;  // looked at again once the pass has gone past it
      old_block_released_[b] = true;
      const uint64_t from = b * OLD_BLOCK;
      const uint64_t length = std::min(OLD_BLOCK, old_size_ - from);
      if (!ranges.empty() && ranges.back().first + ranges.back().second == from) {
        ranges.back().second += length;
      } else {
        ranges.emplace_back(from, length);
      }
    }
    old_block_idle_.clear();
    return ranges;
  }

  DownloadJob& job_;
  RunContext& context_;
  const DeltaSource source_;
  std::stop_token stop_;
  Index index_;
  platform::File old_file_;  // the installed copy, only read
  uint64_t old_size_ = 0;
  Places stored_;              // fetched chunks: offsets of their bytes in the store
  platform::File store_;       // appended to
  platform::File store_read_;  // read by the assembly
  uint64_t store_end_ = 0;

  // The new file's layout, fixed by the index.
  std::vector<Span> spans_;
  std::vector<std::size_t> span_of_;  // per chunk of the index
  std::unordered_map<Digest, std::size_t, DigestHash> first_with_hash_;
  std::vector<std::size_t> next_with_hash_;  // the next chunk with the same hash, or NONE
  std::vector<uint32_t> span_crcs_;          // each written by the thread that writes its span
  platform::File out_;                       // the new file
  std::mutex write_mutex_;                   // held for each write into it

  // Shared by the pass, the assembling threads and the fetching one.
  std::mutex mutex_;
  std::condition_variable changed_or_done_;  // the pass found a difference or ended
  std::condition_variable work_;             // a span is ready, the pass ended or the work failed
  std::atomic<bool> quit_{false};
  std::optional<Failure> problem_;
  bool pass_done_ = false;
  bool laid_out_ = false;                    // the index is in and laid out
  std::vector<delta::ChunkCut> early_cuts_;  // the old copy's cuts that came before that
  bool changed_ = false;                     // the old copy's chain differs from the index
  std::size_t chain_count_ = 0;              // the old copy's cuts so far
  uint64_t chain_end_ = 0;                   // where they end: the pass reads nothing before it any more
  uint32_t old_crc_ = 0;                     // of those cuts, while unchanged
  std::vector<Source> sources_;              // per chunk of the index, once known
  std::vector<bool> known_;
  std::vector<bool> from_old_;
  std::vector<std::size_t> unknown_in_span_;
  std::deque<std::size_t> ready_;  // spans whose chunks are all known, not yet taken
  bool fetched_ = false;
  std::size_t spans_written_ = 0;
  std::vector<bool> span_written_;
  std::deque<std::size_t> written_order_;    // written spans whose pages are still cached
  uint64_t recycle_bytes_ = 0;               // their bytes
  std::vector<uint32_t> old_block_readers_;  // per block of the old copy: chunks of unwritten spans reading it
  std::vector<bool> old_block_released_;     // its pages left the page cache
  std::vector<std::size_t> old_block_idle_;  // blocks no unwritten span reads any more, to look at
  std::size_t old_block_scan_ = 0;           // the blocks before it lie before where the pass has come to
};

}  // namespace

fs::path delta_chunk_store(const DownloadJob& job) { return job.job_dir / CHUNK_STORE_DIR / CHUNK_STORE_FILE; }

std::optional<Result<FinishedJob, JobError>> update_by_delta(DownloadJob& job, RunContext& context) {
  if (!applicable(job)) return std::nullopt;
  const int64_t total_before = job.total_bytes;
  auto result = DeltaUpdate(job, context).run();
  if (result) return Result<FinishedJob, JobError>(std::move(*result));
  if (result.error().cancelled) return Result<FinishedJob, JobError>(unexpected(JobError(Cancelled{})));

  // Back to the package, with the counters as they were before the delta.
  ProgressCounters& counters = context.counters;
  replace_share(counters.downloaded_bytes, job.downloaded.exchange(0), 0);
  replace_share(counters.extracted_bytes, job.extracted.exchange(0), 0);
  replace_share(counters.total_download_bytes, job.total_bytes, total_before);
  job.total_bytes = total_before;
  remove_dir_all_retrying(job.job_dir);
  context.reporter.report_status(fmt::format(DELTA_FALLBACK_TEXT, job.name));
  context.reporter.log_warning(fmt::format(DELTA_FALLBACK_LOG, job.name, result.error().reason));
  return std::nullopt;
}

}  // namespace launcher
