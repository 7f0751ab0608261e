#pragma once
// The two download pools: six workers for small packages, three for large ones, each worker taking
// the next job of its pool, reusing an extracted job its marker proves or downloading and
// extracting it, and handing the result back through the run context.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "common/progress_counters.h"
#include "common/result.h"
#include "net/http_client.h"
#include "net/job_error.h"
#include "platform/thread.h"
#include "updater/download.h"
#include "updater/download_job.h"
#include "updater/extract.h"
#include "updater/follow_unpack.h"
#include "updater/reporter.h"
#include "updater/staging.h"

namespace launcher {

inline constexpr int64_t SMALL_PACKAGE_LIMIT = 2'097'151;  // below 2 MiB
inline constexpr std::size_t SMALL_POOL_WORKERS = 6;
inline constexpr std::size_t LARGE_POOL_WORKERS = 3;
// At most this many bytes of packages are held in memory at once (download.h, HELD_PACKAGE_LIMIT);
// a download that would go past it writes its part file as any other.
inline constexpr int64_t HELD_BYTES_BUDGET = 4 << 20;

// The first connection failure that stopped the run, with the job it happened on.
struct LostConnection {
  ConnectionError error;
  std::string name;
  std::string url;
};

// What one run lends its workers. Built by the driver, alive until both pools have ended.
struct RunContext {
  RunContext(HttpClient& client_, std::filesystem::path game_dir_, ProgressCounters& counters_, Reporter& reporter_,
             const std::stop_token& session_stop, uint64_t files_total_, std::string executable_name_ = {})
      : client(client_),
        game_dir(std::move(game_dir_)),
        executable_name(std::move(executable_name_)),
        staging_dir(staging_dir_of(game_dir)),
        counters(counters_),
        reporter(reporter_),
        files_total(files_total_),
        session_stop(session_stop),
        session_link_(session_stop, RequestStop{run_stop_}) {}

  HttpClient& client;
  std::filesystem::path game_dir;
  std::string executable_name;  // the launcher's own file, which no package entry may take
  // A build that verifies its lists: packages hold the listed file only, with its SHA-256.
  bool require_listed_entries = false;
  std::filesystem::path staging_dir;
  ProgressCounters& counters;
  Reporter& reporter;
  uint64_t files_total;
  // The session's own stop (the user closed the window), without the run's stop_all().
  std::stop_token session_stop;

  Guarded<std::vector<FinishedJob>> finished;
  Guarded<std::vector<std::string>> failures;  // "{name}: {message}"
  Guarded<std::optional<LostConnection>> lost_connection;
  // Listed files inflated while their packages downloaded, waiting with their jobs for unpacking.
  Guarded<std::map<DownloadJob*, FollowedEntry>> followed;
  // Small packages downloaded into memory, waiting with their jobs for unpacking, and the bytes
  // their downloads took of HELD_BYTES_BUDGET (by listed size, from the start of each download).
  Guarded<std::map<DownloadJob*, std::string>> held;
  std::atomic<int64_t> held_bytes{0};

  // The run's stop: requested by the session (the user closed the window) or by stop_all().
  std::stop_token stop() const { return run_stop_.get_token(); }
  // A connection is lost for good: every worker ends at its next check.
  void stop_all() { run_stop_.request_stop(); }

 private:
  struct RequestStop {
    std::stop_source source;
    void operator()() { source.request_stop(); }
  };
  std::stop_source run_stop_;
  std::stop_callback<RequestStop> session_link_;  // after run_stop_, which it requests
};

// Plan order split by size: small ascending, large descending, ties in plan order.
struct PoolSplit {
  std::vector<DownloadJob*> small;
  std::vector<DownloadJob*> large;
};
PoolSplit split_pools(std::vector<DownloadJob>& plan);

// Unpacking threads beside the download pools, so a finished download goes on to the next package
// while its part file is extracted, and extraction can use every core. Downloads hand their jobs
// over through a queue of bounded length: a hand-over waits while the queue is full.
class UnpackPool {
 public:
  using Work = std::function<void(DownloadJob&)>;
  using Idle = std::function<void()>;
  // `workers` threads (at least one is asked for) and room for as many waiting jobs. `idle`, when
  // given, is called by a thread that finished a job and found nothing queued.
  UnpackPool(std::size_t workers, Work work, std::stop_token stop, Idle idle = {});
  ~UnpackPool();  // finish()
  UnpackPool(const UnpackPool&) = delete;
  UnpackPool& operator=(const UnpackPool&) = delete;

  // Queues the job, waiting for room. With no unpacking thread left (none could be started, or
  // every one died) the caller does the work itself. False when the stop came first: the job is
  // abandoned, its part file stays for the next run.
  bool hand_over(DownloadJob& job);
  // No more jobs: waits for the queue to empty and every thread to end. After a stop, jobs still
  // waiting are abandoned.
  void finish();
  // Unpacking threads still running.
  std::size_t threads_left();

 private:
  void run_worker();
  std::optional<DownloadJob*> next_job();
  bool queue_is_empty();

  Work work_;
  Idle idle_;
  std::stop_token stop_;
  std::size_t capacity_;
  // Plain condition variables on the one mutex: a wait on a stop token registers and removes a stop
  // callback each time, under a lock shared by every thread of the run, and the general condition
  // variable adds a lock of its own to every wait and wake; with a hand-over per package, tens of
  // thousands of them, the download threads queued on those locks. The stop is taken once, below.
  std::mutex mutex_;
  std::condition_variable work_ready_;  // unpacking threads wait here
  std::condition_variable room_;        // hand-overs wait here
  std::deque<DownloadJob*> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_'s length, for a look without the lock
  std::size_t idle_workers_ = 0;        // waiting on work_ready_: a wake only when one waits
  std::size_t waiting_hand_overs_ = 0;  // waiting on room_
  std::size_t living_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
  std::vector<platform::ThreadHandle> threads_;
  // Last, so it goes first: the stop wakes every waiter once.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Threads for unpacking: one per core.
std::size_t unpack_worker_count();

// Runs both pools at once and returns when every worker has ended.
void run_pools(RunContext& context, std::vector<DownloadJob>& plan);

// A job extracted by an earlier run, when its marker still proves it: every listed file present,
// the main file among them with the listed length and, when the list gives one, its SHA-256.
// With `require_listed_entries` the main file must be the only one. Nothing otherwise. A one-file
// package's sealed file in the shard is found first; the job then records that layout.
std::optional<FinishedJob> reuse_extracted_job(DownloadJob& job, bool require_listed_entries = false);

// A one-file package's file unpacked into its shard by an earlier run that ended before the seal:
// unsynced, so proven only by its content, which must be the listed one: its length, and its CRC-32
// and SHA-256 where the list gives them (at least one; with `require_listed_entries` the SHA-256).
// The listed time is stamped on it again. It still needs the seal, like a fresh extraction. Nothing
// otherwise (the package is then fetched again).
std::optional<FinishedJob> reuse_unsealed_file(DownloadJob& job, bool require_listed_entries = false);

// Extraction after a finished download, with one fresh download when the package turns out
// unreadable. The files are left for a GroupCommit to make durable (Sealing::Grouped) unless
// `sealing` says otherwise. `followed`: the listed file as inflated during the download, adopted
// when the package agrees with it; it is settled (adopted or discarded) when this returns.
// `held`: the package downloaded into memory, when it was (its second fetch, if any, goes to the
// part file).
Result<FinishedJob, JobError> extract_job(DownloadJob& job, RunContext& context, Sealing sealing = Sealing::Grouped,
                                          FollowedEntry* followed = nullptr, std::string_view held = {});

}  // namespace launcher
