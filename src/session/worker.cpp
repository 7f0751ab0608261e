/*
 * Runs one update session from the first request to its outcome. A helper thread fetches the file
 * list while the launcher check runs on the worker's own thread, and the two are joined before
 * anything is decided. The check then ends the session, skips the update, or lets the engine work
 * through the list. A skipped update still starts the game if the critical files are on disk.
 * Progress and results travel through the shared session handle, and the outcome is set last
 * because others wait for it.
 */
#include "session/worker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stop_token>
#include <system_error>

#include "common/build_settings.h"
#include "dialogs/dialogs.h"
#include "game_launch/game_launch.h"
#include "local_logs/local_logs.h"
#include "net/http_client.h"
#include "net/job_error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "self_update/self_update.h"
#include "session/branding_start.h"
#include "session/session_reporter.h"
#include "session/update_reporters.h"
#include "signed_list/accepted_list.h"
#include "telemetry/telemetry.h"
#include "updater/engine.h"
#include "updater/file_list.h"
#include "updater/signed_file_list.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// 2 MiB, used for the file-list thread.
constexpr std::size_t HELPER_THREAD_STACK = 2 * 1024 * 1024;

// Launcher check.
constexpr std::string_view LAUNCHER_CURRENT = "Uygulama güncel.";
constexpr std::string_view CHECK_TIMED_OUT = "Uygulama güncelleme kontrolü zaman aşımına uğradı";
constexpr std::string_view CHECK_FAILED = "Uygulama güncelleme kontrolü başarısız: {}";
constexpr std::string_view CHECK_FAILED_LOG = "[SELF_UPDATE_CHECK] {}";
constexpr std::string_view SERVER_TIMED_OUT = "Güncelleme sunucusu 10 sn içinde yanıt vermedi";
constexpr std::string_view FILE_LIST_LOST = "dosya listesi alinamadi";
// A list the build's key does not vouch for.
constexpr std::string_view LIST_REFUSED_CODE = "FILE_LIST_REFUSED";
constexpr std::string_view LIST_REFUSED_LOG = "[FILE_LIST_REFUSED] {}";

// Skipping the update.
constexpr std::string_view SKIP_NOTICE = "Güncelleme atlandı, oyun mevcut dosyalarla açılıyor";
constexpr std::string_view SKIP_LOG = "[UPDATE_SKIPPED] {}";
// The reason fills the first line, the skip notice the second.
constexpr std::string_view SKIP_STATUS = "{}\n{}...";
constexpr std::string_view CRITICAL_MISSING_ALERT =
    "{}.\n\nOyunun çalışması için gerekli dosyalar eksik:\n{}\n\nLütfen internet bağlantınızı kontrol edip daha "
    "sonra tekrar deneyin.";
constexpr std::string_view CRITICAL_MISSING_TITLE = "Sunucuya Ulaşılamadı";

// Game files.
constexpr std::string_view CHECKING_FILES = "Oyun dosyaları kontrol ediliyor...";
constexpr std::string_view UPDATE_FAILED_STATUS = "Dosya güncellemesi başarısız.";
constexpr std::string_view UPDATE_FAILED_HISTORY = "Dosya güncellemesi başarısız!";
constexpr std::string_view UPDATE_FAILED_QUESTION =
    "Bazı dosyalar güncellenemedi.\n\nHata logunu görmek ister misiniz?";
constexpr std::string_view UPDATE_FAILED_TITLE = "Güncelleme Başarısız";
constexpr std::string_view CANCELLED = "İşlem iptal edildi.";

// Launch steps.
constexpr std::string_view CLEANING_STATUS = "Temizlik yapılıyor...";
constexpr std::string_view CLEANING_HISTORY = "Kaynaklar temizleniyor...";
constexpr std::string_view VERIFYING = "Dosyalar doğrulanıyor...";
constexpr std::string_view STARTING_GAME = "Oyun başlatılıyor...";
constexpr std::string_view ALL_READY = "Tüm dosyalar hazır!";

// Saving the error log.
constexpr std::string_view ERROR_LOG_FOLDER = "Quillbeck";
// Zero padding makes the names sort by time; two saves within the same second share one name.
constexpr std::string_view ERROR_LOG_FILE = "update_error_{:04}{:02}{:02}_{:02}{:02}{:02}.log";
constexpr std::string_view ERROR_LOG_EMPTY = "Hata logu boş.";
constexpr std::string_view ERROR_LOG_EMPTY_TITLE = "Bilgi";
constexpr std::string_view ERROR_LOG_NOT_SAVED = "Hata logu kaydedilemedi: {}\n\nLog:\n{}";
constexpr std::string_view ERROR_LOG_NOT_SAVED_TITLE = "Hata";
constexpr std::string_view ERROR_LOG_SAVED = "Hata logu kaydedildi:\n{}\n\nDosyayı açmak ister misiniz?";
constexpr std::string_view ERROR_LOG_SAVED_TITLE = "Hata Logu";

using FileListResult = Result<std::vector<DownloadJob>, JobError>;

// What the signed list's check left beside the jobs: the accepted version, or why it was refused.
struct ListTrustOutcome {
  // A build without a key leaves all three fields empty, as only the signed fetch fills them.
  std::optional<ListRefusal> refusal;
  std::optional<uint64_t> accepted_version;
  std::optional<std::string> library_sha256;
};

// The history gets the readable text; the error log and telemetry get the refusal's code.
void report_refused_list(const SessionHandle& session, ListRefusal refusal) {
  session.push_history(fmt::format(LIST_REFUSED_HISTORY, list_refusal_text(refusal)), HistoryKind::Error);
  session.append_error_log(fmt::format(LIST_REFUSED_LOG, list_refusal_code(refusal)));
  send_updater_error_event(LIST_REFUSED_CODE, list_refusal_code(refusal));
}

// Once the accepted list is installed, the game library must be its listed one.
void record_install(const WorkerConfig& config, const ListTrustOutcome& trust) {
  // Without an accepted version there is nothing to record, and the file on disk stays untouched.
  // The result of the save further down is discarded, so a failed write does not keep the game
  // from starting; the next completed update compares again.
  if (!trust.accepted_version) return;
  const auto before = load_accepted_list(config.game_dir);
  const AcceptedList after = after_install(before, *trust.accepted_version, trust.library_sha256);
  // Most starts install nothing new: the record on disk is then already this one, and rewriting
  // it would cost a write and two syncs on every start.
  if (before && *before == after) return;
  (void)save_accepted_list(config.game_dir, after);
}

// What the launcher check leaves for the game-file phase.
struct AfterCheck {
  bool session_over = false;               // declined or installed: nothing more to do
  // With both fields at their defaults the worker goes on to the game files.
  std::optional<std::string> skip_reason;  // start the game with the files on disk
};

// Only records the failure; whether the update goes on is decided by act_on_check().
void check_failed(const SessionHandle& session, const std::string& summary) {
  session.push_history(fmt::format(CHECK_FAILED, summary), HistoryKind::Warning);
  session.append_error_log(fmt::format(CHECK_FAILED_LOG, summary));
}

AfterCheck act_on_check(const SelfUpdateCheck& check, HttpClient& client, const WorkerConfig& config) {
  const SessionHandle& session = config.session;
  if (std::holds_alternative<SelfUpdateCheck::UpToDate>(check.value)) {
    session.push_history(LAUNCHER_CURRENT, HistoryKind::Check);
    return {};
  }
  if (const auto* available = std::get_if<SelfUpdateCheck::Available>(&check.value)) {
    SessionSelfUpdateReporter reporter(session);
    // The reporter goes into both calls because it carries the calls that set the outcome; nothing
    // is set here before the session ends.
    if (!prompt_launcher_update(available->info, reporter)) return {true, std::nullopt};
    if (install_launcher_update(client, available->info, config.executable_path, reporter)) return {true, std::nullopt};
    // An install that returns false does not end the session: the game files are still updated by
    // the launcher now running.
    return {};
  }
  if (const auto* unreachable = std::get_if<SelfUpdateCheck::Unreachable>(&check.value)) {
    if (unreachable->timed_out) {
      session.push_history(CHECK_TIMED_OUT, HistoryKind::Warning);
      // No error-log line is written here, since skip_update() adds one with this reason.
      return {false, std::string(SERVER_TIMED_OUT)};
    }
    check_failed(session, unreachable->summary);
    return {false, fmt::format(SERVER_UNREACHABLE_TEXT, unreachable->summary)};
  }
  // Invalid is the one alternative left, and std::get would throw on another. Unlike Unreachable
  // it gives no skip reason, so the game files are still updated.
  check_failed(session, std::get<SelfUpdateCheck::Invalid>(check.value).summary);
  return {};
}

void launch_steps(const SessionHandle& session) {
  session.set_status(CLEANING_STATUS);
  session.push_history(CLEANING_HISTORY, HistoryKind::Info);
  session.set_status(VERIFYING);
  session.set_status(STARTING_GAME);
  session.push_history(ALL_READY, HistoryKind::Check);
  session.push_history(STARTING_GAME, HistoryKind::Info);
  // Must stay last: the runner may hand over to the game as soon as it sees this outcome, so
  // status and history have to be complete by then.
  session.set_outcome(SessionOutcome::launch_game());
}

// The game starts with what is on disk, provided the critical files are there.
void skip_update(const std::string& reason, const WorkerConfig& config) {
  const SessionHandle& session = config.session;
  session.push_history(reason, HistoryKind::Warning);
  session.push_history(SKIP_NOTICE, HistoryKind::Warning);
  session.append_error_log(fmt::format(SKIP_LOG, reason));
  // Uses update() because set_status() would clear the notice flag. Text and flag change together,
  // so no snapshot shows one without the other.
  session.update([&](SessionState& s) {
    s.status = fmt::format(SKIP_STATUS, reason, SKIP_NOTICE);
    s.status_notice = true;
  });

  // Checked on disk at this point because the engine may not have run at all, or may have failed
  // midway.
  const auto missing = missing_critical_files(config.game_dir);
  if (missing.empty()) {
    launch_steps(session);
    return;
  }
  const std::string list = fmt::format("{}", fmt::join(missing, ", "));
  session.push_history(fmt::format(CRITICAL_FILES_MISSING, list), HistoryKind::Error);
  show_alert(fmt::format(CRITICAL_MISSING_ALERT, reason, list), CRITICAL_MISSING_TITLE, ALERT_WARNING);
  // Frozen before the outcome is set, so whoever sees Stopped also finds a fixed elapsed time.
  session.freeze_elapsed();
  session.set_outcome(SessionOutcome::stopped());
}

// The one place the engine is called; it stops on the session's own token.
EngineOutcome run_engine(HttpClient& client, FileListResult file_list, const WorkerConfig& config) {
  // The reporter lives on this stack frame until the engine returns. The counters passed along are
  // the session's own, the same ones set_file_counts() reads. With a build key,
  // require_listed_entries is switched on as well.
  SessionReporter reporter(config.session);
  return run_update_engine({.file_list = std::move(file_list),
                            .client = client,
                            .game_dir = config.game_dir,
                            .base_url = config.base_url,
                            .reporter = reporter,
                            .counters = *config.session.counters(),
                            .stop = config.stop,
                            .decimal_separator = decimal_separator(),
                            .executable_name = config.executable_path.filename().string(),
                            .require_listed_entries = !UPDATE_PUBLIC_KEY.empty()});
}

// A failed fetch is not sorted out here: the engine receives the result, error included, and its
// outcome alone decides how the session goes on.
void update_game_files(HttpClient& client, FileListResult file_list, const ListTrustOutcome& trust,
                       const WorkerConfig& config) {
  const SessionHandle& session = config.session;
  session.push_history(CHECKING_FILES, HistoryKind::Info);
  session.set_status(CHECKING_FILES);
  // A launcher download that failed may have left the bar partway, for example at 0.4, so the file
  // phase starts again from zero.
  session.update([](SessionState& s) {
    s.progress = 0.0;
    s.percent_text = "%0";
  });

  const EngineOutcome outcome = run_engine(client, std::move(file_list), config);
  switch (outcome.kind) {
    case EngineOutcome::Kind::Completed:
      // Only a completed run is recorded; after a partial failure the record would name a version
      // that is not fully on disk. It comes before launch_steps(), whose outcome lets the launcher
      // move on.
      record_install(config, trust);
      launch_steps(session);
      return;
    case EngineOutcome::Kind::Failed:
      // The engine's message becomes the reason shown to the user, and the game can still start
      // with the files on disk.
      skip_update(outcome.message, config);
      return;
    case EngineOutcome::Kind::PartialFailure:
      session.set_status(UPDATE_FAILED_STATUS);
      session.push_history(UPDATE_FAILED_HISTORY, HistoryKind::Error);
      // Asked before the outcome is set, because a final outcome lets the window close and the
      // runner go on.
      if (ask_yes_no(UPDATE_FAILED_QUESTION, UPDATE_FAILED_TITLE, ALERT_WARNING)) save_and_offer_error_log(session);
      session.freeze_elapsed();
      session.set_outcome(SessionOutcome::failed());
      return;
    case EngineOutcome::Kind::Cancelled:
      // A cancelled run neither starts the game nor falls back to skip_update().
      session.set_status(CANCELLED);
      session.freeze_elapsed();
      session.set_outcome(SessionOutcome::stopped());
      return;
  }
}

}  // namespace

fs::path error_log_file_path(const LocalTime& time) {
  // When APPDATA is not set the path is relative and resolves against the current directory.
  const fs::path folder =
      fs::path(platform::environment("APPDATA").value_or("")) / ERROR_LOG_FOLDER / std::string(DEFAULT_TENANT_SLUG);
  return folder / fmt::format(ERROR_LOG_FILE, time.year, time.month, time.day, time.hour, time.minute, time.second);
}

void save_and_offer_error_log(const SessionHandle& session) {
  // Works on a copy, so the log's lock is not held during dialogs and disk access. A poisoned lock
  // yields no copy and is treated like an empty log.
  const auto log = session.error_log()->copy();
  if (!log || log->empty()) {
    show_alert(ERROR_LOG_EMPTY, ERROR_LOG_EMPTY_TITLE, ALERT_INFORMATIONAL);
    return;
  }
  const fs::path file = error_log_file_path(local_now());
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  // The file is written only if the folder is there; both failures end up in the same variable and
  // share one alert.
  if (!error) {
    if (auto written = platform::write_file(file, *log); !written) error = written.error();
  }
  if (error) {
    // The alert includes the whole log, so its text still reaches the user when the file cannot be
    // written.
    show_alert(fmt::format(ERROR_LOG_NOT_SAVED, io_message(error), *log), ERROR_LOG_NOT_SAVED_TITLE, ALERT_CRITICAL);
    return;
  }
  if (ask_yes_no(fmt::format(ERROR_LOG_SAVED, file.string()), ERROR_LOG_SAVED_TITLE, ALERT_INFORMATIONAL)) {
    open_with_default_app(file);
  }
}

void run_session_worker(WorkerConfig config) {
  // Shared, because the branding refresh may outlive this worker.
  // A tenant served over https gets its packages and launcher over https too.
  HttpClientSettings http_settings;
  // Decided once from the base address and applied to the client that the branding refresh, the
  // list fetch and the launcher check share.
  http_settings.https_only = config.base_url.starts_with("https://");
  auto client = std::make_shared<HttpClient>(http_settings);

  // Started first, so the refresh need not wait for the launcher check or the file list.
  start_branding_refresh(config, client);

  // With a key, only a list its signed statement vouches for is taken.
  auto file_list = std::make_shared<std::optional<FileListResult>>();
  // The helper thread writes this slot and the list's, and they are read here only after join()
  // returned true, so neither needs a lock. The thread captures the shared pointers by value and
  // keeps both slots alive for as long as it runs.
  auto trust = std::make_shared<ListTrustOutcome>();
  platform::ThreadHandle file_list_thread = platform::spawn(
      "file-list", HELPER_THREAD_STACK, [client, file_list, trust, base_url = config.base_url, dir = config.game_dir] {
        // Without a key the plain list is taken and the trust slot stays empty, so no refusal is
        // reported and no version recorded.
        if (UPDATE_PUBLIC_KEY.empty()) {
          *file_list = fetch_file_list(*client, base_url);
          return;
        }
        SignedFileList signed_list = fetch_signed_file_list(
            *client, base_url,
            {.public_key_hex = UPDATE_PUBLIC_KEY, .game_dir = dir, .library_name = GAME_LIBRARY_NAME});
        trust->refusal = signed_list.refusal;
        // Version and hash are kept only along with usable jobs, because record_install() takes a
        // version as proof that a list was accepted.
        if (signed_list.jobs) {
          trust->accepted_version = signed_list.version;
          trust->library_sha256 = std::move(signed_list.library_sha256);
        }
        *file_list = std::move(signed_list.jobs);
      });
  const SelfUpdateCheck check = check_for_launcher_update(*client, config.base_url, config.executable_path);
  // Joined before the check is acted on, even if the session is about to end, so the helper does
  // not run on behind a finished worker.
  const bool fetched = file_list_thread.join();
  // A failed join or an empty slot becomes a FileError, so the engine sees a failed fetch and not
  // an empty list that would look like nothing to do.
  FileListResult list = fetched && file_list->has_value()
                            ? std::move(**file_list)
                            : FileListResult(unexpected(JobError(FileError{std::string(FILE_LIST_LOST)})));

  const AfterCheck next = act_on_check(check, *client, config);
  if (next.session_over) return;
  // Stands before the skip test, so a refused list is reported even when the update is skipped; a
  // session that is already over reports none.
  if (fetched && trust->refusal) report_refused_list(config.session, *trust->refusal);
  if (next.skip_reason) {
    skip_update(*next.skip_reason, config);
    return;
  }
  // After a failed join the trust slot is not read; the empty value passed instead makes
  // record_install() return at once.
  update_game_files(*client, std::move(list), fetched ? *trust : ListTrustOutcome{}, config);
}

}  // namespace launcher
