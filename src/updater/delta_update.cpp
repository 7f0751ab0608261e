#include "updater/delta_update.h"

#include <fmt/format.h>
#include <isa-l/crc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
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

  Result<FinishedJob, Failure> run() {
    auto file = platform::File::open(job_.target_path, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
    if (!file) return unexpected(failure(io_message(file.error())));
    old_file_ = std::move(*file);
    auto size = old_file_.size();
    if (!size) return unexpected(failure(io_message(size.error())));
    old_size_ = *size;
    auto index = fetch_index();
    if (!index) return unexpected(std::move(index).error());
    index_ = std::move(*index);
    if (index_.file_size != static_cast<uint64_t>(job_.file_size)) {
      return unexpected(
          failure(fmt::format("index is for {} bytes, the list says {}", index_.file_size, job_.file_size)));
    }
    auto unchanged = chunk_old_file();
    if (!unchanged) return unexpected(std::move(unchanged).error());
    if (*unchanged) return keep_old_file(**unchanged);
    if (auto r = open_store(); !r) return unexpected(std::move(r).error());
    const std::vector<Range> ranges = plan_ranges();
    for (const Range& range : ranges) {
      if (stop_.stop_requested()) return unexpected(stopped());
      if (auto r = fetch_range(range); !r) return unexpected(std::move(r).error());
    }
    if (auto closed = store_.close(); !closed) return unexpected(failure(io_message(closed.error())));
    return assemble();
  }

 private:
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

  // The old copy, cut the same way: where each of its chunks lies. Its segments are chunked and
  // hashed on several threads. When the index lists exactly its chunks, in order, the old copy's
  // CRC-32 (made from its chunks') is given back: it already holds the new content.
  Result<std::optional<uint32_t>, Failure> chunk_old_file() {
    const int fd = old_file_.descriptor();
    const delta::ReadAt read_at = [fd](char* buffer, std::size_t length, uint64_t offset) -> Result<void, std::string> {
      if (auto r = read_exact_at(fd, buffer, length, offset); !r) return unexpected(std::move(r).error().reason);
      return {};
    };
    delta::FileChunking how;
    how.threads = digest_threads();
    how.stopped = [this] { return stop_.stop_requested(); };
    auto cuts = delta::chunk_file(old_size_, read_at, how);
    if (stop_.stop_requested()) return unexpected(stopped());
    if (!cuts) return unexpected(failure("old file: " + cuts.error()));
    old_.reserve(cuts->size());
    for (const delta::ChunkCut& c : *cuts) old_.try_emplace(c.hash, Place{c.offset, c.length});
    const bool same =
        cuts->size() == index_.chunks.size() && std::equal(cuts->begin(), cuts->end(), index_.chunks.begin(),
                                                           [](const delta::ChunkCut& a, const IndexChunk& b) {
                                                             return a.length == b.length && a.hash == b.hash;
                                                           });
    if (!same) return std::nullopt;
    uint32_t crc = 0;
    for (const delta::ChunkCut& c : *cuts) crc = delta::crc32_of_both(crc, c.crc, c.length);
    return std::optional(crc);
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
    return {};
  }

  std::string pack_url(uint32_t pack) const {
    const std::string& base = source_.pack_url;
    return base.substr(0, base.rfind('/') + 1) + to_hex(index_.packs[pack]) + ".pack";
  }

  // The chunks neither the old copy nor the store has, each once, merged into ranges; the job's
  // share of the download becomes what these and the stored ones take in the packs.
  std::vector<Range> plan_ranges() {
    std::vector<std::size_t> missing;
    Places wanted;
    int64_t total = 0;
    int64_t have = 0;
    for (std::size_t i = 0; i < index_.chunks.size(); ++i) {
      const IndexChunk& c = index_.chunks[i];
      if (old_.contains(c.hash) || !wanted.try_emplace(c.hash, Place{}).second) continue;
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
    store_end_ += RECORD_HEADER_SIZE + c.length;
    job_.downloaded.fetch_add(c.stored_length);
    context_.counters.downloaded_bytes.fetch_add(c.stored_length);
    return {};
  }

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
  static constexpr std::size_t SPAN_BYTES = 1024 * 1024;
  // The new file's writes take turns on the file anyway: a few threads keep them going while the
  // others read.
  static constexpr unsigned MAX_ASSEMBLY_THREADS = 4;
  static constexpr std::size_t HELPER_STACK_SIZE = 256 * 1024;
  // The old copy's pages leave the page cache behind the assembly in steps this large, cut at a
  // page boundary for any page size up to 64 KiB.
  static constexpr uint64_t OLD_RELEASE_STEP = 8ULL << 20;
  static constexpr uint64_t OLD_RELEASE_ALIGNMENT = 64 * 1024;

  // The new file in the job folder, from the old copy and the store, in 1 MiB spans on a few
  // threads; the old copy is only read. Every chunk was checked against its SHA-256 from the index
  // (which the list vouches for by its digest) as it was cut or fetched, so the file is the one the
  // index describes once the bytes read again are those: its size and its CRC-32, combined from the
  // spans', are checked against the list.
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
    auto store = platform::File::open(delta_chunk_store(job_), platform::File::READ_ONLY | platform::File::NO_FOLLOW);
    if (!store) return unexpected(failure(io_message(store.error())));

    std::vector<Source> sources(index_.chunks.size());
    std::vector<Span> spans;
    std::vector<uint64_t> old_needed_from;  // per span: the lowest offset it reads in the old copy
    uint64_t size = 0;
    for (std::size_t i = 0; i < index_.chunks.size(); ++i) {
      const IndexChunk& c = index_.chunks[i];
      const auto from_old = old_.find(c.hash);
      const bool is_old = from_old != old_.end();
      const auto from_store = is_old ? stored_.end() : stored_.find(c.hash);
      if (!is_old && from_store == stored_.end()) return unexpected(failure("a chunk was neither found nor fetched"));
      const Place place = is_old ? from_old->second : from_store->second;
      if (place.length != c.length) return unexpected(failure("chunk length differs from the index"));
      sources[i] = Source{is_old ? old_file_.descriptor() : store->descriptor(), place.offset};
      if (spans.empty() || spans.back().length + c.length > SPAN_BYTES) {
        spans.push_back(Span{i, i, size, 0});
        old_needed_from.push_back(UINT64_MAX);
      }
      if (is_old) old_needed_from.back() = std::min(old_needed_from.back(), place.offset);
      spans.back().end = i + 1;
      spans.back().length += c.length;
      size += c.length;
    }
    if (size != static_cast<uint64_t>(job_.file_size)) {
      return unexpected(failure(fmt::format("assembled {} bytes, the list says {}", size, job_.file_size)));
    }

    // From each span on: the lowest offset of the old copy that it or a later span reads.
    for (std::size_t k = old_needed_from.size(); k-- > 1;) {
      old_needed_from[k - 1] = std::min(old_needed_from[k - 1], old_needed_from[k]);
    }
    uint64_t old_released = 0;  // [0, old_released) of the old copy is out of the page cache

    std::vector<uint32_t> crcs(spans.size(), 0);
    std::mutex handed_mutex;
    std::vector<bool> written(spans.size(), false);  // under handed_mutex, with the two below
    std::size_t handed = 0;                          // the spans before it went to `behind`
    platform::WriteBehind behind;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> quit{false};
    std::mutex problem_mutex;
    std::optional<Failure> problem;
    const int store_fd = store->descriptor();
    auto write_span = [&](std::size_t k, char* buffer, Sha256& sha) -> Result<uint32_t, Failure> {
      const Span& span = spans[k];
      // Chunks that lie back to back in their source are read with one call.
      std::size_t used = 0;
      for (std::size_t i = span.first; i < span.end;) {
        const Source& from = sources[i];
        std::size_t length = 0;
        std::size_t j = i;
        while (j < span.end && sources[j].fd == from.fd && sources[j].offset == from.offset + length) {
          length += index_.chunks[j].length;
          ++j;
        }
        if (auto r = read_exact_at(from.fd, buffer + used, length, from.offset); !r)
          return unexpected(std::move(r).error());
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
            return unexpected(failure(sources[i].fd == store_fd ? "chunk store changed" : "old file changed"));
          }
          at += c.length;
        }
      }
      const uint32_t crc = crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(buffer), used);
      if (auto w = out->write_all_at(span.offset, buffer, used); !w) return unexpected(failure(io_message(w.error())));
      job_.extracted.fetch_add(static_cast<int64_t>(used));
      context_.counters.extracted_bytes.fetch_add(used);
      // The spans are handed to the disk in file order, as soon as those before them are written,
      // so the sync before the commit finds little left to write.
      std::lock_guard lock(handed_mutex);
      written[k] = true;
      for (; handed < spans.size() && written[handed]; ++handed) {
        if (auto b = behind.wrote(*out, spans[handed].length); !b) return unexpected(failure(io_message(b.error())));
      }
      // The old copy is read no more below the lowest offset the spans still to come read: those
      // pages leave the page cache now, beside the other spans' work, so the new file's writes
      // reuse that memory and the rename over the old copy at the commit has fewer pages to drop.
      // Only the cache goes (the file is unchanged), so a failure here changes nothing.
      if (handed < spans.size()) {
        const uint64_t keep_from = std::min(old_needed_from[handed], old_size_) & ~(OLD_RELEASE_ALIGNMENT - 1);
        if (keep_from >= old_released + OLD_RELEASE_STEP) {
          (void)old_file_.release_cached(old_released, keep_from - old_released);
          old_released = keep_from;
        }
      }
      return crc;
    };
    auto work = [&] {
      std::vector<char> buffer(SPAN_BYTES);
      Sha256 sha;
      for (;;) {
        if (quit.load() || stop_.stop_requested()) return;
        const std::size_t k = next.fetch_add(1);
        if (k >= spans.size()) return;
        auto crc = write_span(k, buffer.data(), sha);
        if (!crc) {
          std::lock_guard lock(problem_mutex);
          if (!problem) problem = std::move(crc).error();
          quit = true;
          return;
        }
        crcs[k] = *crc;
      }
    };
    std::vector<platform::ThreadHandle> helpers;
    const std::size_t wanted = std::min<std::size_t>(std::min(digest_threads(), MAX_ASSEMBLY_THREADS), spans.size());
    for (std::size_t t = 1; t < wanted; ++t) {
      auto helper = platform::spawn("delta-assemble", HELPER_STACK_SIZE, work);
      if (helper.started()) helpers.push_back(std::move(helper));
    }
    work();
    bool ended_abnormally = false;
    for (auto& helper : helpers) ended_abnormally |= !helper.join();
    if (stop_.stop_requested()) return unexpected(stopped());
    if (problem) return unexpected(std::move(*problem));
    if (ended_abnormally) return unexpected(failure("an assembling thread ended abnormally"));

    // Made durable with its batch (GroupCommit) before a marker names it, as an unpacked file is.
    if (auto started = out->start_writeback(); !started) return unexpected(failure(io_message(started.error())));
    if (auto closed = out->close(); !closed) return unexpected(failure(io_message(closed.error())));
    if (!job_.crc32 && job_.sha256) {
      auto written = platform::File::open(output, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
      if (!written) return unexpected(failure(io_message(written.error())));
      if (auto checked = check_listed_sha256(written->descriptor(), "assembled file"); !checked) {
        return unexpected(std::move(checked).error());
      }
    }
    uint32_t crc = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) crc = delta::crc32_of_both(crc, crcs[k], spans[k].length);
    if (job_.crc32 && crc != *job_.crc32) {
      return unexpected(
          failure(fmt::format("assembled file has CRC-32 {:08x}, the list says {:08x}", crc, *job_.crc32)));
    }
    if (job_.last_modified > 0) {
      if (auto set = platform::set_modification_time(output, job_.last_modified); !set) {
        return unexpected(failure(io_message(set.error())));
      }
    }
    remove_dir_all_retrying(delta_chunk_store(job_).parent_path());
    return FinishedJob{&job_, {job_.relative_path}, std::nullopt};
  }

  DownloadJob& job_;
  RunContext& context_;
  const DeltaSource source_;
  std::stop_token stop_;
  Index index_;
  platform::File old_file_;  // the installed copy, only read
  uint64_t old_size_ = 0;
  Places old_;     // chunks of the old copy: offsets in it
  Places stored_;  // fetched chunks: offsets of their bytes in the store
  platform::File store_;
  uint64_t store_end_ = 0;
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
