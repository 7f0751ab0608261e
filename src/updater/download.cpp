#include "updater/download.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "net/api_headers.h"
#include "net/error_classification.h"
#include "platform/file.h"
#include "updater/byte_counts.h"
#include "updater/number_text.h"
#include "updater/part_growth.h"
#include "updater/staging.h"

namespace launcher {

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
  Attempt(DownloadJob& job, HttpClient& client, ProgressCounters& counters, std::stop_token stop, int64_t have,
          PartGrowth* growth)
      : job_(job), client_(client), counters_(counters), stop_(std::move(stop)), have_(have), growth_(growth) {}

  AttemptResult run() {
    HttpRequest request;
    request.url = job_.url;
    request.headers = package_download_headers();
    if (have_ > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", have_));
    request.abort_requested = [this] { return stop_.stop_requested(); };

    BodySink sink;
    sink.on_response = [this](const HttpResponse& response) { return on_response(response); };
    sink.on_chunk = [this](std::string_view chunk) { return on_chunk(chunk); };
    auto answer = client_.get(request, sink);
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

 private:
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

  bool on_chunk_within(std::string_view chunk) {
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
    have_ += n;
    job_.downloaded.fetch_add(n);
    counters_.downloaded_bytes.fetch_add(static_cast<uint64_t>(n));
    counters_.session_bytes.fetch_add(static_cast<uint64_t>(n));
    if (growth_ != nullptr) growth_->grew(have_);
    return true;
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

}  // namespace

std::chrono::milliseconds retry_pause(int attempt) { return std::chrono::milliseconds(std::min(attempt * 500, 2000)); }

void remove_part_file(DownloadJob& job, ProgressCounters& counters) {
  remove_file_retrying(job.part_path);
  replace_share(counters.downloaded_bytes, job.downloaded.exchange(0), 0);
}

Result<void, JobError> download_package(DownloadJob& job, HttpClient& client, ProgressCounters& counters,
                                        std::stop_token stop, PartGrowth* growth) {
  int stalled = 0;
  for (int attempt = 1;; ++attempt) {
    if (stop.stop_requested()) return unexpected(JobError(Cancelled{}));
    const int64_t mark = part_length(job.part_path);
    if (attempt == 1 && mark > 0) job.part_from_earlier_run = true;
    int64_t have = mark;
    if (job.package_size > 0) {
      if (have == job.package_size) return {};
      if (have > job.package_size) {
        remove_part_file(job, counters);
        have = 0;
      }
    }

    AttemptResult result = Attempt(job, client, counters, stop, have, growth).run();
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
    stalled = part_length(job.part_path) > mark ? 0 : stalled + 1;
    if (stalled >= 2) return unexpected(std::move(result.error));
    wait_unless_stopped(retry_pause(attempt), stop);
  }
}

}  // namespace launcher
