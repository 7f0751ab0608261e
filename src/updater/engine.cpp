#include "updater/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "common/size_format.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "updater/byte_counts.h"
#include "updater/commit_record.h"
#include "updater/commit_sync.h"
#include "updater/folder_sweep.h"
#include "updater/on_threads.h"
#include "updater/plan.h"
#include "updater/pools.h"
#include "updater/progress.h"
#include "updater/removals.h"
#include "updater/staging.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* FETCHING_LIST_TEXT = "Dosya listesi alınıyor...";
constexpr const char* LIST_FAILED_TEXT = "Sunucudan dosya listesi alınamadı ({})";
constexpr const char* EMPTY_LIST_TEXT = "Sunucudan boş dosya listesi geldi";
constexpr const char* CHECKING_TEXT = "{} dosya kontrol ediliyor...";
constexpr const char* ALL_CURRENT_TEXT = "Tüm dosyalar güncel!";
constexpr const char* DOWNLOADING_TEXT = "{} dosya indiriliyor... ({})";
constexpr const char* CANCELLED_TEXT = "İşlem iptal edildi.";
constexpr const char* PARTIAL_TEXT = "Güncelleme tamamlandı! Başarılı: {}, Başarısız: {}";
constexpr const char* PARTIAL_CODE = "DOWNLOAD_PARTIAL_FAIL";
constexpr const char* PARTIAL_HEADER = "Failed files:\n";
constexpr std::size_t PARTIAL_LISTED_FAILURES = 10;
constexpr const char* UNFINISHED_LINE = "{}: işlem yarıda kaldı";  // listed like a failure
constexpr const char* LOST_CONNECTION_TEXT =
    "Güncelleme sırasında sunucu bağlantısı koptu ({}), güncelleme bir sonraki açılışta kaldığı yerden devam edecek";
constexpr const char* UPDATE_SKIPPED_LINE =
    "[UPDATE_SKIPPED] dosya: {}, host: {}, hata: {}, ilerleme: {}/{}, {} yerleştirme";
constexpr const char* COMMIT_MODE = "toplu";
constexpr const char* COMMITTING_TEXT = "Dosyalar yerleştiriliyor...";
constexpr const char* COMMIT_FAILED_TEXT = "Dosyalar yerleştirilemedi: {}";
constexpr const char* COMMIT_FAILED_CODE = "COMMIT_FAILED";
constexpr const char* SUCCESS_TEXT = "Güncelleme başarıyla tamamlandı! ({} dosya)";
constexpr const char* NO_SPACE_TEXT = "Diskte yeterli boş alan yok: güncelleme için {} gerekiyor, boş alan {}";
constexpr const char* COMMIT_FAILED_LINE = "{}: {}";

std::string join_failures(const std::vector<std::string>& failures) {
  std::string text = PARTIAL_HEADER;
  const std::size_t count = std::min(failures.size(), PARTIAL_LISTED_FAILURES);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += '\n';
    text += failures[i];
  }
  return text;
}

// Files are placed by links (new names) and renames (taken ones), each locking only its folders:
// several threads, each taking whole destination folders, so no two of them fight over one
// folder's lock. Renames that replace installed files still take turns on the file system's one
// lock for renames between folders.
constexpr std::size_t RENAME_THREADS = 4;
constexpr std::size_t FOLDERS_PER_RENAME_THREAD = 2;  // below this, one thread is as quick

// The indices of the finished jobs grouped by the folder their first file goes to, each group in
// finished order, the groups in the order their first job finished.
std::vector<std::vector<std::size_t>> jobs_by_destination_folder(const std::vector<FinishedJob>& finished) {
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (std::size_t i = 0; i < finished.size(); ++i) {
    std::string_view folder;
    if (!finished[i].files.empty()) {
      const std::string_view first = finished[i].files.front();
      const auto slash = first.rfind('/');
      folder = slash == std::string_view::npos ? std::string_view() : first.substr(0, slash);
    }
    const auto [at, added] = group_of.try_emplace(folder, groups.size());
    if (added) groups.emplace_back();
    groups[at->second].push_back(i);
  }
  return groups;
}

// One run, step by step. A step that ends the run returns its outcome; otherwise the next one
// goes on with what it left.
class EngineRun {
 public:
  explicit EngineRun(EngineInputs& in) : in_(in), staging_dir_(staging_dir_of(in.game_dir)) {}

  EngineOutcome run() {
    if (auto end = take_list()) return *end;
    if (auto end = plan()) return *end;
    if (auto end = check_space()) return *end;
    download();
    if (auto end = decide()) return *end;
    return commit();
  }

 private:
  // Clean-up, then the file list: its jobs, or the failure that ends the run.
  std::optional<EngineOutcome> take_list() {
    in_.counters.reset();
    clear_old_files(staging_dir_);
    in_.reporter.report_status(FETCHING_LIST_TEXT);

    if (!in_.file_list) {
      const JobError& error = in_.file_list.error();
      if (error.is_connection())
        return EngineOutcome::failed(fmt::format(SERVER_UNREACHABLE_TEXT, error.connection().summary));
      if (error.is_file()) return EngineOutcome::failed(fmt::format(LIST_FAILED_TEXT, error.file().message));
      // The fetch does not stop on its own; should a cancellation come back, it is one.
      return EngineOutcome::cancelled();
    }
    jobs_ = std::move(in_.file_list).value();
    delete_removed_files(jobs_, in_.game_dir, in_.executable_name,
                         in_.reporter);  // takes the removal entries out of jobs_
    if (jobs_.empty()) return EngineOutcome::failed(EMPTY_LIST_TEXT);
    listed_ = jobs_.size();
    in_.reporter.report_status(fmt::format(CHECKING_TEXT, listed_));
    return std::nullopt;
  }

  // The jobs that are needed, with the staging folder cleared of everything else.
  std::optional<EngineOutcome> plan() {
    // A commit that ended uncleanly may have left listed files whose size and time look current
    // while their data is gone: those it named are checked by content.
    const UnfinishedCommit unfinished = read_commit_record(staging_dir_);
    plan_ = build_plan(std::move(jobs_), in_.game_dir, in_.reporter, in_.executable_name, &unfinished);
    staged_ = clean_staging(plan_, staging_dir_);
    // The record stays while a file it names is planned: should this run end before its commit,
    // the next start must check that file again. This run's commit replaces the record.
    if (unfinished.found && !plans_any_of(unfinished)) remove_commit_record(staging_dir_);
    if (!plan_.empty()) {
      // The list's text and what reading and checking it took are freed: their pages go back
      // before the downloads start, instead of sitting under the run's peak.
      platform::release_free_memory();
      // A link or a plain file named "_update" would take the downloads elsewhere, or stop them all.
      if (ensure_own_folder(staging_dir_)) make_shard_folders(plan_, staging_dir_);
      return std::nullopt;
    }
    remove_staging_if_empty(staging_dir_);
    in_.reporter.set_file_counts(listed_, listed_);
    in_.reporter.report_status(ALL_CURRENT_TEXT);
    return EngineOutcome::completed();
  }

  // Before a byte is fetched: the plan must fit on the game folder's file system. Where the free
  // space cannot be read, the downloads go ahead (a full disk then fails the file it stops).
  std::optional<EngineOutcome> check_space() {
    start_progress(plan_, in_.counters, staged_ ? &*staged_ : nullptr);
    staged_.reset();
    const int64_t needed = bytes_needed(plan_);
    const auto free = platform::free_bytes(in_.game_dir);
    if (!free || static_cast<uint64_t>(needed) <= *free) return std::nullopt;
    const int64_t shown_free = static_cast<int64_t>(std::min<uint64_t>(*free, MAX_BYTE_COUNT));
    return EngineOutcome::failed(fmt::format(NO_SPACE_TEXT, format_size(needed, in_.decimal_separator),
                                             format_size(shown_free, in_.decimal_separator)));
  }

  // Both pools, until every worker has ended; then what they handed back.
  void download() {
    const std::size_t planned = plan_.size();
    in_.reporter.report_status(fmt::format(
        DOWNLOADING_TEXT, planned,
        format_size(static_cast<int64_t>(in_.counters.total_download_bytes.load()), in_.decimal_separator)));
    in_.reporter.set_file_counts(in_.counters.files_done.load(), planned);

    RunContext context(in_.client, in_.game_dir, in_.counters, in_.reporter, in_.stop, planned, in_.executable_name);
    context.require_listed_entries = in_.require_listed_entries;
    run_pools(context, plan_);
    failures_ = context.failures.copy().value_or(std::vector<std::string>{});
    lost_ = context.lost_connection.copy().value_or(std::nullopt);
    // Moved out, not copied: the context goes with this step, and a list of tens of thousands of
    // finished jobs is not held twice. A poisoned list leaves none, as a copy of it would.
    (void)context.finished.update([&](std::vector<FinishedJob>& finished) { finished_ = std::move(finished); });
    // The workers' buffers and heaps are freed: given back before the commit's record is made.
    platform::release_free_memory();
  }

  // Cancellation, failed files, a lost connection or an unfinished job end the run before the
  // commit; nothing is installed then.
  std::optional<EngineOutcome> decide() {
    if (in_.stop.stop_requested()) {
      in_.reporter.report_status(CANCELLED_TEXT);
      return EngineOutcome::cancelled();
    }
    const uint64_t done = in_.counters.files_done.load();
    if (!failures_.empty()) {
      in_.reporter.report_status(fmt::format(PARTIAL_TEXT, done, failures_.size()));
      in_.reporter.report_updater_error(PARTIAL_CODE, join_failures(failures_));
      return EngineOutcome::partial_failure();
    }
    if (lost_) {
      const std::string message = fmt::format(LOST_CONNECTION_TEXT, lost_->error.summary);
      in_.reporter.log_warning(fmt::format(UPDATE_SKIPPED_LINE, lost_->name.empty() ? "?" : lost_->name,
                                           host_of(lost_->url.empty() ? in_.base_url : lost_->url), lost_->error.detail,
                                           done, in_.counters.files_total.load(), COMMIT_MODE));
      return EngineOutcome::failed(message);
    }
    if (finished_.size() < plan_.size()) {
      // A worker that died mid-job left its job neither finished nor failed; installing the rest and
      // calling that a success would hide it.
      const std::vector<std::string> unfinished = unfinished_jobs();
      in_.reporter.report_status(fmt::format(PARTIAL_TEXT, done, unfinished.size()));
      in_.reporter.report_updater_error(PARTIAL_CODE, join_failures(unfinished));
      return EngineOutcome::partial_failure();
    }
    return std::nullopt;
  }

  bool plans_any_of(const UnfinishedCommit& unfinished) const {
    return std::any_of(plan_.begin(), plan_.end(),
                       [&](const DownloadJob& job) { return unfinished.find(job.relative_path) != nullptr; });
  }

  // One line per planned job that is neither finished nor failed (no job failed when this is
  // asked), in plan order.
  std::vector<std::string> unfinished_jobs() const {
    std::set<std::string> finished_names;
    for (const auto& job : finished_) finished_names.insert(job.name());
    std::vector<std::string> lines;
    for (const auto& job : plan_) {
      if (finished_names.count(job.name) == 0) lines.push_back(fmt::format(UNFINISHED_LINE, job.name));
    }
    return lines;
  }

  // Every finished job, each destination folder's jobs on one thread in the order the workers
  // finished them. One that cannot be placed is reported (in that order, once all are tried) and
  // stays staged for the next run; the others are placed all the same, so one blocked file never
  // holds back the rest.
  EngineOutcome commit() {
    in_.reporter.report_status(COMMITTING_TEXT);
    // Durable before the first rename. Should it fail, the commit still goes ahead: every file was
    // synced before it is renamed, the record only covers for data a power cut lost all the same.
    (void)write_commit_record(staging_dir_, recorded_files_of(plan_));
    // Emptied job folders go on other threads while the files are placed and synced; a job whose
    // files could not all be placed keeps its folder for the next run.
    FolderSweep sweep(finished_.size() >= SWEEP_LEAST_JOBS ? SWEEP_THREADS : 0);
    std::mutex sweep_lock;  // the sweep takes its folders from one thread at a time
    enum class Placing : uint8_t { Untried, Placed, Failed };
    std::vector<Placing> placing(finished_.size(), Placing::Untried);
    std::vector<std::optional<CommitError>> errors(finished_.size());
    const auto place = [&](std::size_t i) {
      auto placed = place_job_files(finished_[i], in_.game_dir);
      if (!placed) {
        errors[i] = std::move(placed).error();
        placing[i] = Placing::Failed;
        return;
      }
      {
        std::lock_guard lock(sweep_lock);
        sweep.add(std::move(placed).value());
      }
      placing[i] = Placing::Placed;
    };
    const std::vector<std::vector<std::size_t>> folders = jobs_by_destination_folder(finished_);
    (void)on_threads(folders.size(), RENAME_THREADS, FOLDERS_PER_RENAME_THREAD, "commit-rename", [&](std::size_t f) {
      for (const std::size_t i : folders[f]) place(i);
    });
    // What a thread that ended abnormally left is placed here.
    for (std::size_t i = 0; i < finished_.size(); ++i) {
      if (placing[i] == Placing::Untried) place(i);
    }
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < finished_.size(); ++i) {
      if (placing[i] != Placing::Failed) continue;
      const std::string line = fmt::format(COMMIT_FAILED_LINE, errors[i]->file, errors[i]->message());
      in_.reporter.report_updater_error(COMMIT_FAILED_CODE, line);
      failed.push_back(line);
    }
    // The renames survive a power cut only once synced. A failed sync or commit leaves the record,
    // so the next start checks the files by content.
    const bool synced = sync_commit(finished_, in_.game_dir);
    sweep.finish();
    if (!failed.empty()) {
      in_.reporter.report_status(fmt::format(COMMIT_FAILED_TEXT, failed.front()));
      return EngineOutcome::partial_failure();
    }
    if (synced) remove_commit_record(staging_dir_);
    clear_staging_after_commit(staging_dir_);
    in_.reporter.report_status(fmt::format(SUCCESS_TEXT, plan_.size()));
    return EngineOutcome::completed();
  }

  EngineInputs& in_;
  const fs::path staging_dir_;
  std::vector<DownloadJob> jobs_;  // as listed, until planned
  std::size_t listed_ = 0;
  std::vector<DownloadJob> plan_;
  std::optional<std::set<std::string>> staged_;  // what clean_staging() kept, until counted
  std::vector<std::string> failures_;
  std::optional<LostConnection> lost_;
  std::vector<FinishedJob> finished_;
};

}  // namespace

int64_t bytes_needed(const std::vector<DownloadJob>& plan) {
  int64_t needed = 0;
  for (const auto& job : plan) {
    if (job.complete_marker) continue;  // extracted already: its files are on disk
    needed = saturating_add(needed, job.total_bytes - job.downloaded.load());
    needed = saturating_add(needed, job.file_size);
  }
  return needed;
}

std::string host_of(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?:")));
}

EngineOutcome run_update_engine(EngineInputs inputs) { return EngineRun(inputs).run(); }

}  // namespace launcher
