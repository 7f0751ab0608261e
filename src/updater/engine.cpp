#include "updater/engine.h"

#include <fmt/format.h>

#include "common/size_format.h"
#include "updater/plan.h"
#include "updater/pools.h"
#include "updater/progress.h"
#include "updater/staging.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* FETCHING_LIST_TEXT = "Dosya listesi alınıyor...";
constexpr const char* UNREACHABLE_TEXT = "Güncelleme sunucusuna ulaşılamadı ({})";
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
constexpr const char* LOST_CONNECTION_TEXT =
    "Güncelleme sırasında sunucu bağlantısı koptu ({}), güncelleme bir sonraki açılışta kaldığı yerden devam edecek";
constexpr const char* UPDATE_SKIPPED_LINE =
    "[UPDATE_SKIPPED] dosya: {}, host: {}, hata: {}, ilerleme: {}/{}, {} yerleştirme";
constexpr const char* COMMIT_MODE = "toplu";
constexpr const char* COMMITTING_TEXT = "Dosyalar yerleştiriliyor...";
constexpr const char* COMMIT_FAILED_TEXT = "Dosyalar yerleştirilemedi: {}";
constexpr const char* COMMIT_FAILED_CODE = "COMMIT_FAILED";
constexpr const char* SUCCESS_TEXT = "Güncelleme başarıyla tamamlandı! ({} dosya)";

void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir, ec);  // fails, harmlessly, while anything is left in it
}

std::string join_failures(const std::vector<std::string>& failures) {
  std::string text = PARTIAL_HEADER;
  const std::size_t count = std::min(failures.size(), PARTIAL_LISTED_FAILURES);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += '\n';
    text += failures[i];
  }
  return text;
}

}  // namespace

std::string host_of(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?:")));
}

EngineOutcome run_update_engine(Result<std::vector<DownloadJob>, JobError> file_list, HttpClient& client,
                                const fs::path& game_dir, std::string_view base_url, Reporter& reporter,
                                ProgressCounters& counters, const std::atomic<bool>& stop_requested,
                                std::string_view decimal_separator) {
  counters.reset();
  const fs::path staging_dir = staging_dir_of(game_dir);
  clear_old_files(staging_dir);
  reporter.report_status(FETCHING_LIST_TEXT);

  if (!file_list) {
    const JobError& error = file_list.error();
    if (error.is_connection()) return EngineOutcome::failed(fmt::format(UNREACHABLE_TEXT, error.connection().summary));
    if (error.is_file()) return EngineOutcome::failed(fmt::format(LIST_FAILED_TEXT, error.file().message));
    // The fetch does not stop on its own; should a cancellation come back, it is one.
    return EngineOutcome::cancelled();
  }
  std::vector<DownloadJob> jobs = std::move(file_list).value();
  if (jobs.empty()) return EngineOutcome::failed(EMPTY_LIST_TEXT);
  const std::size_t listed = jobs.size();
  reporter.report_status(fmt::format(CHECKING_TEXT, listed));

  std::vector<DownloadJob> plan = build_plan(std::move(jobs), game_dir, reporter);
  clean_staging(plan, staging_dir);
  if (plan.empty()) {
    remove_if_empty(staging_dir);
    reporter.set_file_counts(listed, listed);
    reporter.report_status(ALL_CURRENT_TEXT);
    return EngineOutcome::completed();
  }

  start_progress(plan, counters);
  const std::size_t planned = plan.size();
  reporter.report_status(
      fmt::format(DOWNLOADING_TEXT, planned,
                  format_size(static_cast<int64_t>(counters.total_download_bytes.load()), decimal_separator)));
  reporter.set_file_counts(counters.files_done.load(), planned);

  RunContext context(client, game_dir, counters, reporter, stop_requested, planned);
  run_pools(context, plan);

  if (stop_requested.load()) {
    reporter.report_status(CANCELLED_TEXT);
    return EngineOutcome::cancelled();
  }

  const std::vector<std::string> failures = context.failures.copy().value_or(std::vector<std::string>{});
  if (!failures.empty()) {
    reporter.report_status(fmt::format(PARTIAL_TEXT, counters.files_done.load(), failures.size()));
    reporter.report_updater_error(PARTIAL_CODE, join_failures(failures));
    return EngineOutcome::partial_failure();
  }

  const auto lost = context.lost_connection.copy().value_or(std::nullopt);
  if (lost) {
    const std::string message = fmt::format(LOST_CONNECTION_TEXT, lost->error.summary);
    reporter.log_warning(fmt::format(UPDATE_SKIPPED_LINE, lost->name.empty() ? "?" : lost->name,
                                     host_of(lost->url.empty() ? base_url : std::string_view(lost->url)),
                                     lost->error.detail, counters.files_done.load(), counters.files_total.load(),
                                     COMMIT_MODE));
    return EngineOutcome::failed(message);
  }

  const std::vector<FinishedJob> finished = context.finished.copy().value_or(std::vector<FinishedJob>{});
  if (finished.size() < planned) {
    // A worker that died mid-job left its job neither finished nor failed; installing the rest and
    // calling that a success would hide it.
    reporter.report_status(fmt::format(PARTIAL_TEXT, counters.files_done.load(), planned - finished.size()));
    reporter.report_updater_error(PARTIAL_CODE, join_failures(failures));
    return EngineOutcome::partial_failure();
  }

  reporter.report_status(COMMITTING_TEXT);
  for (const auto& job : finished) {
    auto committed = commit_job(job, game_dir);
    if (!committed) {
      reporter.report_status(fmt::format(COMMIT_FAILED_TEXT, committed.error()));
      reporter.report_updater_error(COMMIT_FAILED_CODE, committed.error());
      return EngineOutcome::partial_failure();
    }
  }
  remove_if_empty(staging_dir);
  reporter.report_status(fmt::format(SUCCESS_TEXT, planned));
  return EngineOutcome::completed();
}

}  // namespace launcher
