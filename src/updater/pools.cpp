#include "updater/pools.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/text.h"
#include "platform/file.h"
#include "platform/file_times.h"
#include "platform/thread.h"
#include "updater/byte_counts.h"
#include "updater/delta_update.h"
#include "updater/file_crc32.h"
#include "updater/file_sha256.h"
#include "updater/group_commit.h"
#include "updater/relative_path.h"
#include "updater/staging.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t WORKER_STACK_SIZE = 1024 * 1024;
// Enough for every core of a large desktop; each thread holds about 600 KiB of buffers.
constexpr std::size_t MAX_UNPACK_WORKERS = 32;
constexpr const char* DOWNLOADING_TEXT = "İndiriliyor: {}";
constexpr const char* FAILED_FILE_TEXT = "{}: {}";
constexpr const char* DOWNLOAD_FAILED_CODE = "DOWNLOAD_FAILED_{}";

struct Pool {
  const char* name;
  std::vector<DownloadJob*> jobs;
  std::size_t max_workers;
  std::atomic<std::size_t> next{0};
};

// The marker only names the files of one package; anything larger is not one of ours.
constexpr std::size_t MARKER_BYTE_LIMIT = 16 * 1024 * 1024;

// A marker is not synced on its own, so a power cut may leave it empty, zeroed or cut short: it
// must end with its last line's end and hold no zero byte, or it proves nothing.
std::optional<std::string> read_marker(const fs::path& path) {
  auto text = platform::read_whole_file(path, MARKER_BYTE_LIMIT, platform::File::NO_FOLLOW);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  if (!text->ends_with('\n') || text->find('\0') != std::string::npos) return std::nullopt;
  return std::move(*text);
}

void take_back(std::atomic<int64_t>& share, std::atomic<uint64_t>& counter) {
  replace_share(counter, share.exchange(0), 0);
}

void record_result(RunContext& context, DownloadJob& job, Result<FinishedJob, JobError> result) {
  if (result) {
    context.finished.update([&](auto& list) { list.push_back(std::move(result).value()); });
    const uint64_t done = context.counters.files_done.fetch_add(1) + 1;
    context.reporter.set_file_counts(done, context.files_total);
    return;
  }
  const JobError& error = result.error();
  if (error.is_cancelled()) return;
  if (error.is_file()) {
    const std::string& message = error.file().message;
    context.failures.update([&](auto& list) { list.push_back(fmt::format(FAILED_FILE_TEXT, job.name, message)); });
    context.reporter.report_updater_error(fmt::format(DOWNLOAD_FAILED_CODE, job.name), message);
    return;
  }
  context.lost_connection.update([&](auto& lost) {
    if (!lost) lost = LostConnection{error.connection(), job.name, job.url};
  });
  context.stop_all();
}

// What the job's follower made, handed over with the job.
std::optional<FollowedEntry> take_followed(RunContext& context, DownloadJob& job) {
  std::optional<FollowedEntry> entry;
  context.followed.update([&](auto& map) {
    if (auto it = map.find(&job); it != map.end()) {
      entry = std::move(it->second);
      map.erase(it);
    }
  });
  return entry;
}

// Room in the run's budget for holding the job's package in memory, taken when there is.
bool reserve_held(RunContext& context, const DownloadJob& job) {
  const int64_t size = job.listed_package_size;
  if (size <= 0 || size > HELD_PACKAGE_LIMIT) return false;
  if (context.held_bytes.fetch_add(size) + size <= HELD_BYTES_BUDGET) return true;
  context.held_bytes.fetch_sub(size);
  return false;
}

void release_held(RunContext& context, const DownloadJob& job) {
  context.held_bytes.fetch_sub(job.listed_package_size);
}

// The package the job's download held in memory, handed over with the job; empty when it has none.
std::string take_held(RunContext& context, DownloadJob& job) {
  std::string bytes;
  context.held.update([&](auto& map) {
    if (auto it = map.find(&job); it != map.end()) {
      bytes = std::move(it->second);
      map.erase(it);
    }
  });
  return bytes;
}

// The job's download, or its reuse; nothing when the job was downloaded and waits to be unpacked.
std::optional<Result<FinishedJob, JobError>> work_on(DownloadJob& job, RunContext& context, UnpackPool& unpack,
                                                     GroupCommit& group) {
  if (job.complete_marker) {
    if (auto reused = reuse_extracted_job(job, context.require_listed_entries)) {
      // A run that ended right after writing the marker left the package too; its bytes stay
      // counted, as after any extraction.
      remove_file_retrying(job.part_path);
      return Result<FinishedJob, JobError>(std::move(*reused));
    }
    take_back(job.downloaded, context.counters.downloaded_bytes);
    take_back(job.extracted, context.counters.extracted_bytes);
    remove_staged_job(job);
  }
  // Unpacked before a kill and not yet sealed (a package held in memory left nothing else): taken
  // when its content is the listed one, and sealed with the others.
  if (!job.staged_nothing) {
    if (auto unsealed = reuse_unsealed_file(job, context.require_listed_entries)) {
      const int64_t fetched = std::max<int64_t>(job.total_bytes, 0);
      const int64_t extracted = std::max<int64_t>(job.file_size, 0);
      replace_share(context.counters.downloaded_bytes, job.downloaded.exchange(fetched), fetched);
      replace_share(context.counters.extracted_bytes, job.extracted.exchange(extracted), extracted);
      group.add(job, std::move(*unsealed));
      return std::nullopt;
    }
  }
  context.reporter.report_status(fmt::format(DOWNLOADING_TEXT, job.name));
  if (auto by_delta = update_by_delta(job, context)) {
    if (!*by_delta) return std::move(*by_delta);
    group.add(job, std::move(**by_delta));
    return std::nullopt;
  }
  // A large package is inflated as it arrives; the follower's work is dropped with it on failure,
  // and otherwise goes with the job to the unpacking threads, which check and adopt it.
  auto follower = PartFollower::start(job, context.counters, context.stop());
  std::string held;
  const bool may_hold = !follower && reserve_held(context, job);
  auto downloaded = download_package(job, context.client, context.counters, context.stop(),
                                     follower ? &follower->growth() : nullptr, {}, may_hold ? &held : nullptr);
  if (may_hold && !job.package_held) release_held(context, job);
  if (!downloaded) return Result<FinishedJob, JobError>(unexpected(std::move(downloaded).error()));
  if (job.package_held) {
    // Its reservation goes when the unpacking is done with it (or the run drops it).
    if (!context.held.update([&](auto& map) { map.insert_or_assign(&job, std::move(held)); })) {
      release_held(context, job);
      take_back(job.downloaded, context.counters.downloaded_bytes);
      return Result<FinishedJob, JobError>(unexpected(JobError(Cancelled{})));
    }
  }
  if (follower) {
    if (auto followed = follower->finish()) {
      const bool parked = context.followed.update([&](auto& map) { map.insert_or_assign(&job, std::move(*followed)); });
      if (!parked) discard_followed(*followed, job, context.counters);
    }
  }
  // Abandoned when the run stops first: nothing is reported for it, as for a cancelled job.
  unpack.hand_over(job);
  return std::nullopt;
}

void run_worker(RunContext& context, Pool& pool, UnpackPool& unpack, GroupCommit& group) {
  const std::stop_token stop = context.stop();
  for (;;) {
    if (stop.stop_requested()) return;
    const std::size_t i = pool.next.fetch_add(1);
    if (i >= pool.jobs.size()) return;
    DownloadJob& job = *pool.jobs[i];
    if (auto result = work_on(job, context, unpack, group)) record_result(context, job, std::move(*result));
  }
}

void run_pool(RunContext& context, Pool& pool, UnpackPool& unpack, GroupCommit& group) {
  const std::size_t count = std::min(pool.max_workers, pool.jobs.size());
  std::vector<platform::ThreadHandle> workers;
  workers.reserve(count);
  for (std::size_t w = 0; w < count; ++w) {
    auto handle = platform::spawn(fmt::format("{}-{}", pool.name, w + 1), WORKER_STACK_SIZE,
                                  [&context, &pool, &unpack, &group] { run_worker(context, pool, unpack, group); });
    if (handle.started()) workers.push_back(std::move(handle));
  }
  // Without any worker thread the pool thread does the work itself, so no job is left waiting.
  if (workers.empty() && count > 0) run_worker(context, pool, unpack, group);
  for (auto& worker : workers) worker.join();
}

}  // namespace

PoolSplit split_pools(std::vector<DownloadJob>& plan) {
  PoolSplit split;
  for (auto& job : plan) (job.total_bytes <= SMALL_PACKAGE_LIMIT ? split.small : split.large).push_back(&job);
  std::stable_sort(split.small.begin(), split.small.end(),
                   [](const DownloadJob* a, const DownloadJob* b) { return a->total_bytes < b->total_bytes; });
  std::stable_sort(split.large.begin(), split.large.end(),
                   [](const DownloadJob* a, const DownloadJob* b) { return a->total_bytes > b->total_bytes; });
  return split;
}

void run_pools(RunContext& context, std::vector<DownloadJob>& plan) {
  // Room for every job at once: a list grown by doubling would hold its old copy beside the new
  // one near the end of a run of tens of thousands of jobs.
  (void)context.finished.update([&](std::vector<FinishedJob>& finished) { finished.reserve(plan.size()); });
  PoolSplit split = split_pools(plan);
  Pool small{"dl-small", std::move(split.small), SMALL_POOL_WORKERS};
  Pool large{"dl-large", std::move(split.large), LARGE_POOL_WORKERS};
  // Finished jobs are reported once their batch is durable. A lost connection still seals what
  // finished, so the next run resumes from it; a closed window does not wait for the disk.
  GroupCommit group(context.game_dir, context.session_stop,
                    [&context](DownloadJob& job, Result<FinishedJob, JobError> sealed) {
                      record_result(context, job, std::move(sealed));
                    });
  UnpackPool unpack(
      std::min(unpack_worker_count(), plan.size()),
      [&context, &group](DownloadJob& job) {
        auto followed = take_followed(context, job);
        const std::string held = take_held(context, job);
        auto extracted = extract_job(job, context, Sealing::Grouped, followed ? &*followed : nullptr, held);
        if (!held.empty()) release_held(context, job);
        if (extracted) {
          group.add(job, std::move(extracted).value());
        } else {
          record_result(context, job, std::move(extracted));
        }
      },
      context.stop(), [&group] { group.seal_when_idle(); });
  std::vector<platform::ThreadHandle> pools;
  for (Pool* pool : {&small, &large}) {
    if (pool->jobs.empty()) continue;
    auto handle = platform::spawn(std::string(pool->name) + "-pool", WORKER_STACK_SIZE,
                                  [&context, pool, &unpack, &group] { run_pool(context, *pool, unpack, group); });
    if (handle.started()) {
      pools.push_back(std::move(handle));
    } else {
      run_pool(context, *pool, unpack, group);
    }
  }
  for (auto& pool : pools) pool.join();
  unpack.finish();
  group.finish();
  // Jobs abandoned by a stop leave what their followers made: it goes, and its count with it.
  std::map<DownloadJob*, FollowedEntry> left;
  context.followed.update([&](auto& map) { left.swap(map); });
  for (auto& [job, entry] : left) discard_followed(entry, *job, context.counters);
  // Packages held for jobs that were never unpacked are gone with the run, and their count.
  std::map<DownloadJob*, std::string> dropped;
  context.held.update([&](auto& map) { dropped.swap(map); });
  for (auto& [job, bytes] : dropped) {
    release_held(context, *job);
    take_back(job->downloaded, context.counters.downloaded_bytes);
  }
}

std::size_t unpack_worker_count() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, MAX_UNPACK_WORKERS);
}

UnpackPool::UnpackPool(std::size_t workers, Work work, std::stop_token stop, Idle idle)
    : work_(std::move(work)),
      idle_(std::move(idle)),
      stop_(std::move(stop)),
      capacity_(std::max<std::size_t>(workers, 1)) {
  // Run at once when the stop came before the pool.
  on_stop_.emplace(stop_, std::function<void()>([this] {
                     {
                       std::lock_guard lock(mutex_);
                       stopped_ = true;
                     }
                     work_ready_.notify_all();
                     room_.notify_all();
                   }));
  for (std::size_t w = 0; w < capacity_; ++w) {
    {
      std::lock_guard lock(mutex_);
      ++living_;
    }
    auto handle = platform::spawn(fmt::format("unpack-{}", w + 1), WORKER_STACK_SIZE, [this] { run_worker(); });
    if (handle.started()) {
      threads_.push_back(std::move(handle));
    } else {
      std::lock_guard lock(mutex_);
      --living_;
    }
  }
}

UnpackPool::~UnpackPool() { finish(); }

bool UnpackPool::hand_over(DownloadJob& job) {
  bool queued = false;
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    const auto has_room = [&] { return queue_.size() < capacity_ || living_ == 0; };
    if (!has_room()) {
      ++waiting_hand_overs_;
      room_.wait(lock, [&] { return stopped_ || has_room(); });
      --waiting_hand_overs_;
    }
    if (!has_room()) return false;  // stopped first
    if (living_ > 0) {
      queue_.push_back(&job);
      queued_.store(queue_.size(), std::memory_order_relaxed);
      queued = true;
      wake = idle_workers_ > 0;
    }
  }
  if (wake) work_ready_.notify_one();
  if (!queued) work_(job);
  return true;
}

std::optional<DownloadJob*> UnpackPool::next_job() {
  bool wake = false;
  DownloadJob* job = nullptr;
  {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return stopped_ || !queue_.empty() || closed_; };
    if (!ready()) {
      ++idle_workers_;
      work_ready_.wait(lock, ready);
      --idle_workers_;
    }
    if (stopped_ || stop_.stop_requested()) {
      // Jobs still waiting are abandoned; their part files stay for the next run.
      queue_.clear();
      queued_.store(0, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (queue_.empty()) return std::nullopt;  // closed and drained
    job = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    wake = waiting_hand_overs_ > 0;
  }
  if (wake) room_.notify_one();
  return job;
}

void UnpackPool::run_worker() {
  // Counted out however the thread ends, so a hand-over never waits for a thread that died.
  struct Leaving {
    UnpackPool& pool;
    ~Leaving() {
      {
        std::lock_guard lock(pool.mutex_);
        --pool.living_;
      }
      pool.room_.notify_all();  // a hand-over may now do the work itself
    }
  } leaving{*this};
  while (auto job = next_job()) {
    work_(**job);
    if (idle_ && queue_is_empty()) idle_();
  }
}

bool UnpackPool::queue_is_empty() { return queued_.load(std::memory_order_relaxed) == 0; }

std::size_t UnpackPool::threads_left() {
  std::lock_guard lock(mutex_);
  return living_;
}

void UnpackPool::finish() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

namespace {

// A one-file package's file in its shard as the list has it: its one name (a second one means a
// commit linked it into place and stopped before removing this one: it is the installed file then,
// whatever has become of that since, not the package's checked copy), the listed length, and the
// listed SHA-256 where there is one (required with `require_listed_entries`).
bool shard_file_as_listed(const fs::path& file, const DownloadJob& job, bool require_listed_entries) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || static_cast<int64_t>(size) != job.file_size) return false;
  if (fs::hard_link_count(file, ec) != 1 || ec) return false;
  if (require_listed_entries && !job.sha256) return false;
  return !job.sha256 || sha256_of_file(file) == *job.sha256;
}

}  // namespace

std::optional<FinishedJob> reuse_extracted_job(DownloadJob& job, bool require_listed_entries) {
  // A one-file package's file, sealed in the shard: its name is its marker.
  if (const fs::path sealed = sealed_file_of(job.job_dir.path()); platform::is_plain_file(sealed)) {
    if (!shard_file_as_listed(sealed, job, require_listed_entries)) return std::nullopt;
    job.staged_in_shard = true;
    return FinishedJob{&job, {job.relative_path}, std::nullopt};
  }
  job.staged_in_shard = false;
  const auto text = read_marker(job.job_dir / COMPLETE_MARKER_NAME);
  if (!text) return std::nullopt;
  FinishedJob finished{&job, {}, std::nullopt};
  std::optional<fs::path> main_file;  // where the main file is staged
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto parts = normalized_parts(line);
    if (!parts) return std::nullopt;
    std::string relative;
    for (const auto& part : *parts) relative += (relative.empty() ? "" : "/") + part;
    auto staged = find_staged_file(job.job_dir, relative);
    if (!staged) return std::nullopt;
    if (!main_file && ascii_iequals(relative, job.relative_path)) main_file = std::move(*staged);
    finished.files.push_back(std::move(relative));
  }
  if (!main_file) return std::nullopt;
  // The main file as extracted, which may differ from the listed name in letter case.
  std::error_code ec;
  const auto size = fs::file_size(*main_file, ec);
  if (ec || static_cast<int64_t>(size) != job.file_size) return std::nullopt;
  if (require_listed_entries && (finished.files.size() != 1 || !job.sha256)) return std::nullopt;
  // Reused only after a run that stopped before its commit: one more read of those files is cheap,
  // and it keeps a folder extracted for another digest from being installed.
  if (job.sha256 && sha256_of_file(*main_file) != *job.sha256) return std::nullopt;
  return finished;
}

std::optional<FinishedJob> reuse_unsealed_file(DownloadJob& job, bool require_listed_entries) {
  const fs::path file = shard_file_of(job.job_dir.path());
  if (!platform::is_plain_file(file) || (!job.crc32 && !job.sha256)) return std::nullopt;
  if (!shard_file_as_listed(file, job, require_listed_entries)) return std::nullopt;
  if (job.crc32 && file_crc32(file) != *job.crc32) return std::nullopt;
  if (job.last_modified > 0 && !platform::set_modification_time(file, job.last_modified)) return std::nullopt;
  job.staged_in_shard = true;
  return FinishedJob{&job, {job.relative_path}, std::nullopt};
}

namespace {

// A package whose content failed its checks is not kept for the next run: its part file has the
// full length, so it would be taken as complete and fail the same way forever, even after the
// server has put a good package under the same address.
JobError give_up_on(DownloadJob& job, RunContext& context, ExtractFailure failure) {
  if (failure.bad_package) remove_part_file(job, context.counters);
  if (failure.disk_full) {
    // The half-extracted files only hold space that the rest of the run needs.
    remove_staged_job(job);
    take_back(job.extracted, context.counters.extracted_bytes);
  }
  return std::move(failure.error);
}

}  // namespace

Result<FinishedJob, JobError> extract_job(DownloadJob& job, RunContext& context, Sealing sealing,
                                          FollowedEntry* followed, std::string_view held) {
  const std::stop_token stop = context.stop();
  auto first = extract_package(job, context.counters, stop, context.executable_name, context.require_listed_entries,
                               sealing, followed, held);
  if (followed != nullptr) discard_followed(*followed, job, context.counters);
  if (first) return std::move(first).value();
  // A package that cannot even be opened is fetched once more from scratch; so is a part file kept
  // from an earlier run that fails its checks, since a power cut may have zeroed its unsynced tail.
  const bool fetch_again = first.error().unreadable || (first.error().bad_package && job.part_from_earlier_run);
  if (!fetch_again) return unexpected(give_up_on(job, context, std::move(first).error()));

  remove_staged_job(job);
  remove_part_file(job, context.counters);
  take_back(job.extracted, context.counters.extracted_bytes);
  if (auto downloaded = download_package(job, context.client, context.counters, stop); !downloaded) {
    return unexpected(std::move(downloaded).error());
  }
  auto second =
      extract_package(job, context.counters, stop, context.executable_name, context.require_listed_entries, sealing);
  if (second) return std::move(second).value();
  return unexpected(give_up_on(job, context, std::move(second).error()));
}

}  // namespace launcher
