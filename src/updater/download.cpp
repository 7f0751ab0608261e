#include "updater/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/api_headers.h"
#include "net/error_classification.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "updater/byte_counts.h"
#include "updater/number_text.h"
#include "updater/part_growth.h"
#include "updater/staging.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UNEXPECTED_RANGE_MESSAGE = "{} indirilemedi (sunucu beklenmeyen aralık döndürdü)";
constexpr std::string_view INCOMPLETE_SUMMARY = "İndirme eksik kaldı ({}/{} bayt)";
constexpr const char* INCOMPLETE_DETAIL = "HttpIOException(ResponseEnded)";
constexpr std::string_view TOO_LONG_SUMMARY = "İndirme bilinen paket boyutunu aştı ({}/{} bayt)";
constexpr const char* TOO_LONG_DETAIL = "HttpIOException(ExceedsPackageSize)";

// The length of the part file; a link or anything else that is not a regular file counts as none.
int64_t part_length(const std::filesystem::path& path) {
  const auto facts = platform::link_facts(path);
  if (!facts || facts->type != std::filesystem::file_type::regular) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(facts->size, MAX_BYTE_COUNT));
}

// Moves the job's share of the total to `expected`, keeping the run's total in step.
void set_job_total(DownloadJob& job, ProgressCounters& counters, int64_t expected) {
  if (expected != job.total_bytes) {
    replace_share(counters.total_download_bytes, job.total_bytes, expected);
    job.total_bytes = expected;
  }
  job.package_size = expected;
}

// `offered`: the length the server announced or would have made the part file.
JobError too_long(int64_t offered, int64_t limit) {
  return ConnectionError{fmt::format(fmt::runtime(TOO_LONG_SUMMARY), offered, limit), TOO_LONG_DETAIL, false};
}

// The body buffer of a download thread, kept for its next requests and lent to one attempt at a
// time. A fresh buffer per request (tens of thousands in a run of small packages) was cleared in
// full each time, and left the allocator a freed 256 KiB block per request; a kept one is resident
// only as far as bodies were written into it. An attempt started while the thread's buffer is lent
// (none is today) gets one of its own.
class BodyBuffer {
 public:
  BodyBuffer() {
    Kept& kept = kept_buffer();
    if (kept.lent) {
      own_ = std::make_unique_for_overwrite<char[]>(DOWNLOAD_BUFFER_SIZE);
      data_ = own_.get();
      return;
    }
    if (!kept.bytes) kept.bytes = std::make_unique_for_overwrite<char[]>(DOWNLOAD_BUFFER_SIZE);
    kept.lent = true;
    kept_ = &kept;
    data_ = kept.bytes.get();
  }
  ~BodyBuffer() {
    if (kept_ != nullptr) kept_->lent = false;
  }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  char* data() const { return data_; }
  static constexpr std::size_t size() { return DOWNLOAD_BUFFER_SIZE; }

 private:
  struct Kept {
    std::unique_ptr<char[]> bytes;
    bool lent = false;
  };
  static Kept& kept_buffer() {
    thread_local Kept kept;
    return kept;
  }
  Kept* kept_ = nullptr;
  std::unique_ptr<char[]> own_;
  char* data_ = nullptr;
};

enum class AttemptEnd { Finished, Failed, Refused };

struct AttemptResult {
  AttemptEnd end = AttemptEnd::Failed;
  JobError error;
};

AttemptResult finished() { return {AttemptEnd::Finished, {}}; }
AttemptResult refused() { return {AttemptEnd::Refused, {}}; }
AttemptResult failed(JobError error) { return {AttemptEnd::Failed, std::move(error)}; }

// One request: the answer's body goes through one buffer straight into the part file.
class Attempt {
 public:
  // With `held`, the body goes there instead of the part file (have must be 0, the package's size
  // listed and within HELD_PACKAGE_LIMIT).
  Attempt(DownloadJob& job, HttpClient& client, ProgressCounters& counters, std::stop_token stop, int64_t have,
          PartGrowth* growth, std::string* held = nullptr)
      : job_(job),
        client_(client),
        counters_(counters),
        stop_(std::move(stop)),
        have_(have),
        growth_(growth),
        held_(held) {}

  AttemptResult run() {
    HttpRequest request;
    request.url = job_.url;
    request.headers = package_download_headers();
    if (have_ > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", have_));
    request.abort_requested = [this] { return stop_.stop_requested(); };

    BodySink sink;
    sink.on_response = [this](const HttpResponse& response) { return on_response(response); };
    sink.on_chunk = [this](std::string_view chunk) { return on_chunk(chunk); };
    AttemptResult result = conclude(client_.get(request, sink));
    if (held_ != nullptr && result.end != AttemptEnd::Finished) spill_held();
    return result;
  }

  // What the request came to, once its body ended (or it failed).
  AttemptResult conclude(const Result<StreamResult, HttpError>& answer) {
    if (!answer) return on_failed_call(answer.error());

    if (range_refused_) {
      remove_part_file(job_, counters_);
      return refused();
    }
    if (error_) return failed(std::move(*error_));
    if (!flush()) return failed(std::move(*error_));
    if (auto closed = file_.close(); !closed) return failed(file_error(closed.error()));
    if (answer->end == BodyEnd::Stopped) return failed(Cancelled{});
    if (answer->end == BodyEnd::Failed) return failed(classify_io_error(*answer->read_error));
    if (!expected_ || have_ == *expected_) return finished();
    return failed(
        ConnectionError{fmt::format(fmt::runtime(INCOMPLETE_SUMMARY), have_, *expected_), INCOMPLETE_DETAIL, false});
  }

  bool on_response(const HttpResponse& response) {
    if (response.status == 206) {
      const ContentRange range = parse_content_range(response.header("Content-Range"));
      const auto complete = as_length(range.complete_length);
      // A package longer than the listed size is no range problem: the server sends more than it may.
      if (job_.listed_package_size > 0 && complete && *complete > job_.listed_package_size) {
        return fail(too_long(*complete, job_.listed_package_size));
      }
      const bool resumes = have_ > 0 && range.start && *range.start == static_cast<uint64_t>(have_) && complete &&
                           (job_.package_size == 0 || job_.package_size == *complete);
      if (!resumes) {
        range_refused_ = true;
        return false;
      }
      expected_ = *complete;
    } else {
      // The server sent the whole package: what the part file held is of no use.
      if (have_ > 0) {
        remove_part_file(job_, counters_);
        have_ = 0;
      }
      expected_ = parse_content_length(response.header("Content-Length"));
      if (job_.listed_package_size > 0 && expected_ && *expected_ > job_.listed_package_size) {
        return fail(too_long(*expected_, job_.listed_package_size));
      }
    }
    if (expected_) set_job_total(job_, counters_, *expected_);
    // The body may fill the part file up to the listed size, not a byte more.
    if (job_.listed_package_size > 0) limit_ = job_.listed_package_size;
    if (held_ != nullptr) {
      held_->clear();
      held_->reserve(static_cast<std::size_t>(std::min<int64_t>(*limit_, HELD_PACKAGE_LIMIT)));
      return true;
    }

    if (auto made = ensure_own_folder(job_.part_path.parent_path()); !made) return fail(file_error(made.error()));
    // Told before the file is touched, so a follower never trusts bytes of a file that starts over.
    if (growth_ != nullptr) growth_->writing_from(have_);
    remove_unless_plain_file(job_.part_path);
    const int mode = (have_ > 0 ? platform::File::APPEND : platform::File::CREATE_TRUNCATE) | platform::File::NO_FOLLOW;
    auto opened = platform::File::open(job_.part_path, mode);
    if (!opened) return fail(file_error(opened.error()));
    file_ = std::move(*opened);
    return true;
  }

  // Every piece the connection delivers goes to the part file at once: bytes held back in memory
  // would be lost, and fetched again, by a launcher that is killed or crashes mid-download.
  bool on_chunk(std::string_view chunk) {
    if (limit_) {
      const int64_t held = saturating_add(have_, static_cast<int64_t>(used_));
      const int64_t room = std::max<int64_t>(*limit_ - held, 0);
      if (static_cast<uint64_t>(room) < chunk.size()) {
        const int64_t offered = saturating_add(held, static_cast<int64_t>(chunk.size()));
        // What fits is kept (it may well be the package); the rest is refused.
        if (room > 0 && !on_chunk_within(chunk.substr(0, static_cast<std::size_t>(room)))) return false;
        if (!flush()) return false;
        return fail(too_long(offered, *limit_));
      }
    }
    return on_chunk_within(chunk);
  }

 private:
  bool on_chunk_within(std::string_view chunk) {
    if (held_ != nullptr) {
      if (stop_.stop_requested()) return false;
      held_->append(chunk);
      count(static_cast<int64_t>(chunk.size()));
      return true;
    }
    while (!chunk.empty()) {
      if (stop_.stop_requested()) return false;
      const std::size_t n = std::min(chunk.size(), buffer_.size() - used_);
      std::copy_n(chunk.data(), n, buffer_.data() + used_);
      used_ += n;
      chunk.remove_prefix(n);
      if (used_ == buffer_.size() && !flush()) return false;
    }
    return flush();
  }

  // Writes what the buffer holds and counts it.
  bool flush() {
    if (used_ == 0 || !file_.is_open()) return true;
    if (auto written = file_.write_all(buffer_.data(), used_); !written) return fail(file_error(written.error()));
    const auto n = static_cast<int64_t>(used_);
    used_ = 0;
    count(n);
    return true;
  }

  void count(int64_t n) {
    have_ += n;
    job_.downloaded.fetch_add(n);
    counters_.downloaded_bytes.fetch_add(static_cast<uint64_t>(n));
    counters_.session_bytes.fetch_add(static_cast<uint64_t>(n));
    if (growth_ != nullptr) growth_->grew(have_);
  }

  // A held download that did not finish leaves what it got in the part file, where the next
  // attempt (or run) resumes from it; should that fail, the bytes are given up and uncounted.
  void spill_held() {
    std::string bytes = std::exchange(*held_, std::string());
    if (bytes.empty()) return;
    const bool kept =
        ensure_own_folder(job_.part_path.parent_path()).has_value() &&
        (remove_unless_plain_file(job_.part_path), true) &&
        platform::write_file(job_.part_path, bytes, platform::File::CREATE_TRUNCATE | platform::File::NO_FOLLOW)
            .has_value();
    if (!kept) remove_part_file(job_, counters_);
  }

  bool fail(JobError error) {
    error_ = std::move(error);
    return false;
  }

  AttemptResult on_failed_call(const HttpError& error) {
    if (error.is_status() && error.status() == 416) {
      const ContentRange range = parse_content_range(find_header(error.status_error().headers, "Content-Range"));
      if (have_ > 0 && range.complete_length && *range.complete_length == static_cast<uint64_t>(have_)) {
        set_job_total(job_, counters_, have_);
        return finished();
      }
      remove_part_file(job_, counters_);
      return refused();
    }
    if (stop_.stop_requested() && !error.is_status()) return failed(Cancelled{});
    return failed(classify_transfer_error(error));
  }

  DownloadJob& job_;
  HttpClient& client_;
  ProgressCounters& counters_;
  std::stop_token stop_;
  int64_t have_;
  PartGrowth* growth_;
  std::string* held_;  // the package's bytes when it is taken into memory
  std::optional<int64_t> expected_;
  std::optional<int64_t> limit_;  // the known package size: the part file never grows past it
  platform::File file_;           // the part file, opened for this attempt
  BodyBuffer buffer_;
  std::size_t used_ = 0;
  bool range_refused_ = false;
  std::optional<JobError> error_;
};

// The pause, ended the moment a stop is requested.
void wait_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing but the stop or the time wakes it: the predicate only guards against spurious wake-ups.
  wake.wait_for(lock, stop, pause, [] { return false; });
}

// ---- packages fetched in chunks over several connections ----

constexpr char RECORD_MAGIC[8] = {'L', 'S', 'E', 'G', 'R', 'E', 'C', '1'};
constexpr std::size_t RECORD_HEADER_SIZE = 32;  // magic, package length, chunk size, chunk count
constexpr std::size_t MAX_CHUNKS = 65'536;      // keeps the record at most 512 KiB
constexpr std::size_t SEGMENT_STACK_SIZE = 1024 * 1024;

// How a package of `total` bytes is cut: chunk i is [i * chunk, min((i + 1) * chunk, total)).
struct Layout {
  int64_t total = 0;
  int64_t chunk = 0;
  std::size_t count = 0;

  int64_t start(std::size_t i) const { return static_cast<int64_t>(i) * chunk; }
  int64_t length(std::size_t i) const { return std::min(chunk, total - start(i)); }
};

// The chunk size for a package of at most `limit` bytes: the setting, or larger where that would
// make more chunks than a record holds.
int64_t chunk_size_for(int64_t limit, const SegmentSettings& settings) {
  const int64_t least = limit / static_cast<int64_t>(MAX_CHUNKS) + 1;
  return std::max({settings.chunk_size, least, int64_t{1}});
}

Layout layout_of(int64_t total, int64_t chunk) {
  Layout layout;
  layout.total = total;
  layout.chunk = chunk;
  layout.count = static_cast<std::size_t>(total / chunk + (total % chunk != 0 ? 1 : 0));
  return layout;
}

// What the record says: the cut and how many bytes of each chunk are in the part file.
struct SegmentState {
  Layout layout;
  std::vector<int64_t> held;

  int64_t held_total() const {
    int64_t sum = 0;
    for (const int64_t n : held) sum += n;
    return sum;
  }
  // The finished run of bytes from the start of the package.
  int64_t prefix() const {
    for (std::size_t i = 0; i < layout.count; ++i) {
      if (held[i] < layout.length(i)) return layout.start(i) + held[i];
    }
    return layout.total;
  }
};

std::string encode_record(const SegmentState& state) {
  std::string bytes(RECORD_HEADER_SIZE + 8 * state.layout.count, '\0');
  const auto put = [&](std::size_t at, uint64_t value) { std::memcpy(bytes.data() + at, &value, 8); };
  std::memcpy(bytes.data(), RECORD_MAGIC, 8);
  put(8, static_cast<uint64_t>(state.layout.total));
  put(16, static_cast<uint64_t>(state.layout.chunk));
  put(24, state.layout.count);
  for (std::size_t i = 0; i < state.layout.count; ++i)
    put(RECORD_HEADER_SIZE + 8 * i, static_cast<uint64_t>(state.held[i]));
  return bytes;
}

enum class RecordFound { Absent, Unusable, Usable };

// Reads the record and checks it against itself and the job: a package longer than the listed
// size, another length than the known one, or a chunk said to hold more than its length is unusable.
RecordFound read_record(const DownloadJob& job, SegmentState& state) {
  const fs::path path = segments_record_path(job);
  const auto facts = platform::link_facts(path);
  if (!facts) return RecordFound::Absent;
  if (facts->type != fs::file_type::regular) return RecordFound::Unusable;
  auto bytes = platform::read_whole_file(path, RECORD_HEADER_SIZE + 8 * MAX_CHUNKS,
                                         platform::File::READ_ONLY | platform::File::NO_FOLLOW);
  if (!bytes || bytes->size() < RECORD_HEADER_SIZE || std::memcmp(bytes->data(), RECORD_MAGIC, 8) != 0) {
    return RecordFound::Unusable;
  }
  const auto get = [&](std::size_t at) {
    uint64_t value = 0;
    std::memcpy(&value, bytes->data() + at, 8);
    return value;
  };
  const uint64_t total = get(8);
  const uint64_t chunk = get(16);
  const uint64_t count = get(24);
  if (total == 0 || total > static_cast<uint64_t>(MAX_BYTE_COUNT) || chunk == 0 || chunk > total ||
      count > MAX_CHUNKS) {
    return RecordFound::Unusable;
  }
  if (job.listed_package_size <= 0 || total > static_cast<uint64_t>(job.listed_package_size)) {
    return RecordFound::Unusable;
  }
  if (job.package_size > 0 && total != static_cast<uint64_t>(job.package_size)) return RecordFound::Unusable;
  state.layout = layout_of(static_cast<int64_t>(total), static_cast<int64_t>(chunk));
  if (state.layout.count != count || bytes->size() != RECORD_HEADER_SIZE + 8 * count) return RecordFound::Unusable;
  state.held.assign(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const uint64_t held = get(RECORD_HEADER_SIZE + 8 * i);
    if (held > static_cast<uint64_t>(state.layout.length(i))) return RecordFound::Unusable;
    state.held[i] = static_cast<int64_t>(held);
  }
  // The part file must be there, and no longer than the package.
  const auto part = platform::link_facts(job.part_path);
  if (!part || part->type != fs::file_type::regular || part->size > total) return RecordFound::Unusable;
  return RecordFound::Usable;
}

// One download run in chunks: up to `connections` requests at once, each taking the lowest chunk
// nobody holds and nobody fetches. A connection that breaks off leaves its chunk to the others and
// ends; the run ends when every chunk is in, or every connection ended.
class Segmented {
 public:
  // `ranges_ignored` is set when the server showed it does not answer ranges as asked: the next
  // attempt goes on one connection.
  Segmented(DownloadJob& job, HttpClient& client, ProgressCounters& counters, std::stop_token stop, PartGrowth* growth,
            const SegmentSettings& settings, bool& ranges_ignored)
      : job_(job),
        client_(client),
        counters_(counters),
        stop_(std::move(stop)),
        growth_(growth),
        settings_(settings),
        ranges_ignored_(ranges_ignored) {}

  // Goes on from the record's chunks.
  AttemptResult resume(SegmentState state) {
    state_ = std::move(state);
    const int64_t held = state_.held_total();
    replace_share(counters_.downloaded_bytes, job_.downloaded.exchange(held), held);
    set_job_total(job_, counters_, state_.layout.total);
    if (auto opened = open_files(false); !opened) return failed(std::move(opened).error());
    taken_.assign(state_.layout.count, false);
    first_open_ = 0;
    advance_prefix();
    const int64_t prefix = prefix_;
    if (growth_ != nullptr) growth_->writing_from(prefix);
    start_helpers(settings_.connections - 1);
    connection(std::nullopt);
    return finish();
  }

  // A fresh part file: the first chunk is asked for as a range. A 206 answer starts the chunked
  // download; any other answer is the whole package and goes to one connection as it comes.
  AttemptResult probe() {
    const int64_t chunk = chunk_size_for(job_.listed_package_size, settings_);
    const int64_t last = std::min(chunk, job_.listed_package_size) - 1;
    Attempt single(job_, client_, counters_, stop_, 0, growth_);
    bool whole = false;
    Fetch fetch(*this, 0, 0, last + 1);
    BodySink sink;
    sink.on_response = [&](const HttpResponse& response) {
      if (response.status != 206) {
        whole = true;
        return single.on_response(response);
      }
      if (!start_from_probe(response, chunk)) return false;
      fetch.end_at(state_.layout.length(0));
      return fetch.on_response(response);
    };
    sink.on_chunk = [&](std::string_view piece) { return whole ? single.on_chunk(piece) : fetch.on_chunk(piece); };
    auto answer = client_.get(range_request(0, last), sink);
    if (whole) {
      ranges_ignored_ = true;
      return single.conclude(answer);
    }
    if (!started_) {
      if (probe_refused_) {
        ranges_ignored_ = true;
        return refused();
      }
      if (error_) return failed(std::move(*error_));
      return single.conclude(answer);  // no answer at all, or an error status: as on one connection
    }
    const FetchEnd end = fetch.conclude(answer);
    settle(0, end, fetch);
    if (end == FetchEnd::Done) connection(std::nullopt);
    return finish();
  }

 private:
  enum class FetchEnd { Done, Lost, Fatal, Refused, Stopped };

  // One request for the rest of one chunk, written straight into the part file at its offset.
  class Fetch {
   public:
    Fetch(Segmented& run, std::size_t index, int64_t from, int64_t end)
        : run_(run), index_(index), at_(from), end_(end) {}

    void end_at(int64_t end) { end_ = end; }

    bool on_response(const HttpResponse& response) {
      if (response.status != 206) return refuse();
      const ContentRange range = parse_content_range(response.header("Content-Range"));
      const auto complete = as_length(range.complete_length);
      if (complete && job().listed_package_size > 0 && *complete > job().listed_package_size) {
        return fail(too_long(*complete, job().listed_package_size));
      }
      if (!range.start || *range.start != static_cast<uint64_t>(at_) || !complete ||
          *complete != run_.state_.layout.total) {
        return refuse();
      }
      return true;
    }

    // A delivered piece is written before a stop is looked at: it is not fetched again.
    bool on_chunk(std::string_view piece) {
      const int64_t room = end_ - at_;
      if (static_cast<uint64_t>(room) < piece.size()) {
        // What fits is this chunk's; the rest is more than was asked for.
        const int64_t offered = saturating_add(at_, static_cast<int64_t>(piece.size()));
        if (room > 0 && !write(piece.substr(0, static_cast<std::size_t>(room)))) return false;
        return fail(too_long(offered, end_));
      }
      return write(piece) && !run_.aborted();
    }

    FetchEnd conclude(const Result<StreamResult, HttpError>& answer) {
      if (end_state_) return *end_state_;
      if (!answer) {
        const HttpError& error = answer.error();
        if (error.is_status() && error.status() == 416) return FetchEnd::Refused;
        if (run_.aborted() && !error.is_status()) return FetchEnd::Stopped;
        error_ = classify_transfer_error(error);
        return error_->is_connection() ? FetchEnd::Lost : FetchEnd::Fatal;
      }
      if (answer->end == BodyEnd::Stopped) return FetchEnd::Stopped;
      if (answer->end == BodyEnd::Failed) {
        error_ = classify_io_error(*answer->read_error);
        return FetchEnd::Lost;
      }
      if (at_ == end_) return FetchEnd::Done;
      error_ = ConnectionError{fmt::format(fmt::runtime(INCOMPLETE_SUMMARY), at_, end_), INCOMPLETE_DETAIL, false};
      return FetchEnd::Lost;
    }

    std::optional<JobError>& error() { return error_; }

   private:
    DownloadJob& job() { return run_.job_; }

    bool write(std::string_view piece) {
      if (piece.empty()) return true;
      if (auto written = run_.part_.write_all_at(static_cast<uint64_t>(at_), piece.data(), piece.size()); !written) {
        return fail(file_error(written.error()));
      }
      at_ += static_cast<int64_t>(piece.size());
      // The record follows the data, never ahead of it: a kill in between costs this piece again.
      const auto held = static_cast<uint64_t>(at_ - run_.state_.layout.start(index_));
      if (auto noted = run_.record_.write_all_at(RECORD_HEADER_SIZE + 8 * index_, &held, 8); !noted) {
        return fail(file_error(noted.error()));
      }
      run_.grew(index_, static_cast<int64_t>(held), static_cast<int64_t>(piece.size()));
      // A whole chunk goes to the disk now, so the follower can drop it from the page cache once it
      // has read it instead of the cache growing by the package. Nothing depends on it: a failure
      // of the disk shows when the bytes are read back.
      if (at_ == end_) {
        const int64_t start = run_.state_.layout.start(index_);
        (void)run_.part_.start_writeback(static_cast<uint64_t>(start), static_cast<uint64_t>(end_ - start));
      }
      return true;
    }

    bool refuse() {
      end_state_ = FetchEnd::Refused;
      return false;
    }
    bool fail(JobError error) {
      error_ = std::move(error);
      end_state_ = FetchEnd::Fatal;
      return false;
    }

    Segmented& run_;
    std::size_t index_;
    int64_t at_;
    int64_t end_;
    std::optional<FetchEnd> end_state_;
    std::optional<JobError> error_;
  };

  HttpRequest range_request(int64_t first, int64_t last) {
    HttpRequest request;
    request.url = job_.url;
    request.headers = package_download_headers();
    request.headers.emplace_back("Range", fmt::format("bytes={}-{}", first, last));
    request.abort_requested = [this] { return aborted(); };
    return request;
  }

  bool aborted() const { return stop_.stop_requested() || abort_.load(); }

  // The probe's 206: the package length is known, the part file and its record are made, and the
  // other connections start.
  bool start_from_probe(const HttpResponse& response, int64_t chunk) {
    const ContentRange range = parse_content_range(response.header("Content-Range"));
    const auto complete = as_length(range.complete_length);
    if (complete && *complete > job_.listed_package_size) {
      error_ = too_long(*complete, job_.listed_package_size);
      return false;
    }
    if (!complete || *complete <= 0 || range.start != uint64_t{0} ||
        (job_.package_size > 0 && *complete != job_.package_size)) {
      // Not the range asked for: the next attempt goes on one connection.
      probe_refused_ = true;
      return false;
    }
    state_.layout = layout_of(*complete, std::min(chunk, *complete));
    state_.held.assign(state_.layout.count, 0);
    taken_.assign(state_.layout.count, false);
    taken_[0] = true;
    set_job_total(job_, counters_, *complete);
    if (growth_ != nullptr) growth_->writing_from(0);
    if (auto opened = open_files(true); !opened) {
      error_ = std::move(opened).error();
      return false;
    }
    started_ = true;
    start_helpers(settings_.connections - 1);
    return true;
  }

  // The part file for writes at offsets and the record for its chunks' counts; a fresh start
  // empties the part file and writes the record (synced, renamed into place) before any byte.
  Result<void, JobError> open_files(bool fresh) {
    if (auto made = ensure_own_folder(job_.part_path.parent_path()); !made) {
      return unexpected(file_error(made.error()));
    }
    remove_unless_plain_file(job_.part_path);
    const int mode =
        (fresh ? platform::File::CREATE_TRUNCATE : platform::File::WRITE_CREATE) | platform::File::NO_FOLLOW;
    auto part = platform::File::open(job_.part_path, mode);
    if (!part) return unexpected(file_error(part.error()));
    part_ = std::move(*part);
    const fs::path record = segments_record_path(job_);
    if (fresh) {
      remove_unless_plain_file(record);
      if (auto written = platform::write_file_atomically(record, encode_record(state_)); !written) {
        return unexpected(file_error(written.error()));
      }
    }
    auto opened = platform::File::open(record, platform::File::WRITE_CREATE | platform::File::NO_FOLLOW);
    if (!opened) return unexpected(file_error(opened.error()));
    record_ = std::move(*opened);
    return {};
  }

  void start_helpers(int count) {
    for (int i = 0; i < count; ++i) {
      auto handle =
          platform::spawn(fmt::format("segment-{}", i + 1), SEGMENT_STACK_SIZE, [this] { connection(std::nullopt); });
      if (!handle.started()) break;
      helpers_.push_back(std::move(handle));
    }
  }

  // Takes chunks until none is left, this connection breaks off, or the run is given up.
  void connection(std::optional<std::size_t> first) {
    std::optional<std::size_t> index = first;
    for (;;) {
      if (!index) index = take();
      if (!index) return;
      int64_t from = 0;
      {
        std::lock_guard lock(mutex_);
        from = state_.layout.start(*index) + state_.held[*index];
      }
      const int64_t end = state_.layout.start(*index) + state_.layout.length(*index);
      Fetch fetch(*this, *index, from, end);
      BodySink sink;
      sink.on_response = [&](const HttpResponse& response) { return fetch.on_response(response); };
      sink.on_chunk = [&](std::string_view piece) { return fetch.on_chunk(piece); };
      const FetchEnd result = fetch.conclude(client_.get(range_request(from, end - 1), sink));
      settle(*index, result, fetch);
      index.reset();
      if (result != FetchEnd::Done) return;
    }
  }

  std::optional<std::size_t> take() {
    std::lock_guard lock(mutex_);
    if (abort_.load() || stop_.stop_requested()) return std::nullopt;
    for (std::size_t i = first_open_; i < state_.layout.count; ++i) {
      if (!taken_[i] && state_.held[i] < state_.layout.length(i)) {
        taken_[i] = true;
        return i;
      }
    }
    return std::nullopt;
  }

  // The chunk goes back to the others; what ended the fetch is noted for the run's end.
  void settle(std::size_t index, FetchEnd result, Fetch& fetch) {
    std::lock_guard lock(mutex_);
    taken_[index] = false;
    switch (result) {
      case FetchEnd::Done:
      case FetchEnd::Stopped:
        break;
      case FetchEnd::Lost:
        if (fetch.error()) lost_ = std::move(*fetch.error());
        break;
      case FetchEnd::Fatal:
        if (!error_ && fetch.error()) error_ = std::move(*fetch.error());
        abort_ = true;
        break;
      case FetchEnd::Refused:
        refused_ = true;
        abort_ = true;
        break;
    }
  }

  // Chunk `index` holds `held` bytes now, `added` of them new.
  void grew(std::size_t index, int64_t held, int64_t added) {
    int64_t prefix = 0;
    {
      std::lock_guard lock(mutex_);
      state_.held[index] = held;
      advance_prefix();
      prefix = prefix_;
    }
    job_.downloaded.fetch_add(added);
    counters_.downloaded_bytes.fetch_add(static_cast<uint64_t>(added));
    counters_.session_bytes.fetch_add(static_cast<uint64_t>(added));
    if (growth_ != nullptr) growth_->grew(prefix);
  }

  // With the lock held.
  void advance_prefix() {
    while (first_open_ < state_.layout.count && state_.held[first_open_] == state_.layout.length(first_open_)) {
      ++first_open_;
    }
    prefix_ = first_open_ < state_.layout.count ? state_.layout.start(first_open_) + state_.held[first_open_]
                                                : state_.layout.total;
  }

  AttemptResult finish() {
    for (auto& helper : helpers_) helper.join();
    helpers_.clear();
    auto closed = part_.close();
    record_ = {};
    // Whole: the part file is the package, and no record is needed to say so. An answer that
    // broke the rules after its own bytes were in changes nothing.
    if (closed && first_open_ == state_.layout.count) {
      remove_file_retrying(segments_record_path(job_));
      return finished();
    }
    if (refused_) {
      ranges_ignored_ = true;
      remove_part_file(job_, counters_);
      return refused();
    }
    if (error_) return failed(std::move(*error_));
    if (!closed) return failed(file_error(closed.error()));
    if (stop_.stop_requested()) return failed(Cancelled{});
    if (lost_) return failed(std::move(*lost_));
    return failed(ConnectionError{fmt::format(fmt::runtime(INCOMPLETE_SUMMARY), prefix_, state_.layout.total),
                                  INCOMPLETE_DETAIL, false});
  }

  DownloadJob& job_;
  HttpClient& client_;
  ProgressCounters& counters_;
  std::stop_token stop_;
  PartGrowth* growth_;
  SegmentSettings settings_;
  bool& ranges_ignored_;
  platform::File part_;    // shared by every connection: each writes its own chunk's range
  platform::File record_;  // each connection writes its chunk's count
  std::vector<platform::ThreadHandle> helpers_;
  std::atomic<bool> abort_{false};
  bool started_ = false;
  bool probe_refused_ = false;

  std::mutex mutex_;  // guards what follows
  SegmentState state_;
  std::vector<bool> taken_;
  std::size_t first_open_ = 0;  // the lowest chunk not yet whole
  int64_t prefix_ = 0;
  bool refused_ = false;
  std::optional<JobError> error_;
  std::optional<JobError> lost_;
};

}  // namespace

std::chrono::milliseconds retry_pause(int attempt) { return std::chrono::milliseconds(std::min(attempt * 500, 2000)); }

fs::path segments_record_path(const DownloadJob& job) {
  std::string name = job.part_path.string();
  const std::string_view part_suffix = PART_SUFFIX;
  if (name.ends_with(part_suffix)) name.resize(name.size() - part_suffix.size());
  return fs::path(name + SEGMENTS_SUFFIX);
}

int64_t part_prefix(const DownloadJob& job) {
  SegmentState state;
  switch (read_record(job, state)) {
    case RecordFound::Absent:
      return part_length(job.part_path);
    case RecordFound::Unusable:
      return 0;
    case RecordFound::Usable:
      break;
  }
  return state.prefix();
}

void remove_part_file(DownloadJob& job, ProgressCounters& counters) {
  // The part file first: a record left without it is of no use and goes on the next look.
  remove_file_retrying(job.part_path);
  remove_file_retrying(segments_record_path(job));
  replace_share(counters.downloaded_bytes, job.downloaded.exchange(0), 0);
}

Result<void, JobError> download_package(DownloadJob& job, HttpClient& client, ProgressCounters& counters,
                                        std::stop_token stop, PartGrowth* growth, const SegmentSettings& segments,
                                        std::string* held) {
  int stalled = 0;
  bool ranges_ignored = false;
  job.package_held = false;
  for (int attempt = 1;; ++attempt) {
    if (stop.stop_requested()) return unexpected(JobError(Cancelled{}));
    SegmentState record;
    // A job the run found nothing staged for has no part file to look for the first time.
    const bool none_staged = attempt == 1 && job.staged_nothing;
    RecordFound found = none_staged ? RecordFound::Absent : read_record(job, record);
    if (found == RecordFound::Unusable) {
      // Which bytes of the part file are the package is not known: it starts over.
      remove_part_file(job, counters);
      found = RecordFound::Absent;
    }
    const int64_t length = none_staged ? 0 : part_length(job.part_path);
    if (attempt == 1 && length > 0) job.part_from_earlier_run = true;
    const int64_t mark = found == RecordFound::Usable ? record.held_total() : length;

    AttemptResult result;
    if (found == RecordFound::Usable) {
      result = Segmented(job, client, counters, stop, growth, segments, ranges_ignored).resume(std::move(record));
    } else {
      int64_t have = length;
      if (job.package_size > 0) {
        if (have == job.package_size) return {};
        if (have > job.package_size) {
          remove_part_file(job, counters);
          have = 0;
        }
      }
      const bool in_chunks = !ranges_ignored && have == 0 && segments.connections > 1 &&
                             job.listed_package_size >= std::max<int64_t>(segments.min_package_size, 1);
      const bool holds = held != nullptr && growth == nullptr && have == 0 && job.listed_package_size > 0 &&
                         job.listed_package_size <= HELD_PACKAGE_LIMIT;
      result = in_chunks ? Segmented(job, client, counters, stop, growth, segments, ranges_ignored).probe()
                         : Attempt(job, client, counters, stop, have, growth, holds ? held : nullptr).run();
      if (holds && result.end == AttemptEnd::Finished) job.package_held = true;
    }
    switch (result.end) {
      case AttemptEnd::Finished:
        return {};
      case AttemptEnd::Refused:
        if (attempt < DOWNLOAD_ATTEMPTS) continue;
        return unexpected(JobError(FileError{fmt::format(fmt::runtime(UNEXPECTED_RANGE_MESSAGE), job.name)}));
      case AttemptEnd::Failed:
        break;
    }
    if (!result.error.is_connection() || attempt >= DOWNLOAD_ATTEMPTS) return unexpected(std::move(result.error));
    SegmentState now;
    const int64_t reached =
        read_record(job, now) == RecordFound::Usable ? now.held_total() : part_length(job.part_path);
    stalled = reached > mark ? 0 : stalled + 1;
    if (stalled >= 2) return unexpected(std::move(result.error));
    wait_unless_stopped(retry_pause(attempt), stop);
  }
}

}  // namespace launcher
