#include "session/worker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "common/build_settings.h"
#include "dialogs/dialogs.h"
#include "game_launch/game_launch.h"
#include "local_logs/local_logs.h"
#include "net/http_client.h"
#include "net/job_error.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "self_update/self_update.h"
#include "session/branding_start.h"
#include "session/session_reporter.h"
#include "session/update_reporters.h"
#include "telemetry/telemetry.h"
#include "updater/engine.h"
#include "updater/file_list.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t HELPER_THREAD_STACK = 2 * 1024 * 1024;
constexpr std::string_view SKIP_NOTICE = "Güncelleme atlandı, oyun mevcut dosyalarla açılıyor";

using FileListResult = Result<std::vector<DownloadJob>, JobError>;

// What the launcher check leaves for the game-file phase.
struct AfterCheck {
  bool session_over = false;               // declined or installed: nothing more to do
  std::optional<std::string> skip_reason;  // start the game with the files on disk
};

AfterCheck act_on_check(const SelfUpdateCheck& check, HttpClient& client, const WorkerConfig& config) {
  const SessionHandle& session = config.session;
  if (std::holds_alternative<SelfUpdateCheck::UpToDate>(check.value)) {
    session.push_history("Uygulama güncel.", HistoryKind::Check);
    return {};
  }
  if (const auto* available = std::get_if<SelfUpdateCheck::Available>(&check.value)) {
    SessionSelfUpdateReporter reporter(session);
    if (!prompt_launcher_update(available->info, reporter)) return {true, std::nullopt};
    if (install_launcher_update(client, available->info, config.executable_path, reporter)) return {true, std::nullopt};
    return {};
  }
  if (const auto* unreachable = std::get_if<SelfUpdateCheck::Unreachable>(&check.value)) {
    if (unreachable->timed_out) {
      session.push_history("Uygulama güncelleme kontrolü zaman aşımına uğradı", HistoryKind::Warning);
      return {false, "Güncelleme sunucusu 10 sn içinde yanıt vermedi"};
    }
    session.push_history(fmt::format("Uygulama güncelleme kontrolü başarısız: {}", unreachable->summary),
                         HistoryKind::Warning);
    session.append_error_log(fmt::format("[SELF_UPDATE_CHECK] {}", unreachable->summary));
    return {false, fmt::format("Güncelleme sunucusuna ulaşılamadı ({})", unreachable->summary)};
  }
  const auto& invalid = std::get<SelfUpdateCheck::Invalid>(check.value);
  session.push_history(fmt::format("Uygulama güncelleme kontrolü başarısız: {}", invalid.summary),
                       HistoryKind::Warning);
  session.append_error_log(fmt::format("[SELF_UPDATE_CHECK] {}", invalid.summary));
  return {};
}

void launch_steps(const SessionHandle& session) {
  session.set_status("Temizlik yapılıyor...");
  session.push_history("Kaynaklar temizleniyor...", HistoryKind::Info);
  session.set_status("Dosyalar doğrulanıyor...");
  session.set_status("Oyun başlatılıyor...");
  session.push_history("Tüm dosyalar hazır!", HistoryKind::Check);
  session.push_history("Oyun başlatılıyor...", HistoryKind::Info);
  session.set_outcome(SessionOutcome::launch_game());
}

// The game starts with what is on disk, provided the critical files are there.
void skip_update(const std::string& reason, const WorkerConfig& config) {
  const SessionHandle& session = config.session;
  session.push_history(reason, HistoryKind::Warning);
  session.push_history(SKIP_NOTICE, HistoryKind::Warning);
  session.append_error_log(fmt::format("[UPDATE_SKIPPED] {}", reason));
  session.update([&](SessionState& s) {
    s.status = fmt::format("{}\n{}...", reason, SKIP_NOTICE);
    s.status_notice = true;
  });

  const auto missing = missing_critical_files(config.game_dir);
  if (missing.empty()) {
    launch_steps(session);
    return;
  }
  const std::string list = fmt::format("{}", fmt::join(missing, ", "));
  session.push_history(fmt::format("Kritik dosyalar eksik: {}", list), HistoryKind::Error);
  show_alert(fmt::format("{}.\n\nOyunun çalışması için gerekli dosyalar eksik:\n{}\n\nLütfen internet "
                         "bağlantınızı kontrol edip daha sonra tekrar deneyin.",
                         reason, list),
             "Sunucuya Ulaşılamadı", ALERT_WARNING);
  session.freeze_elapsed();
  session.set_outcome(SessionOutcome::stopped());
}

// The engine listens for a stop token while the window raises a plain flag: for as long as the
// engine runs, a watcher turns the flag into a stop request.
class StopFlagBridge {
 public:
  explicit StopFlagBridge(std::shared_ptr<StopFlag> flag) {
    if (flag->load()) {
      source_.request_stop();  // before the engine starts, not whenever the watcher first looks
      return;
    }
    watcher_ = platform::spawn("stop-watch", HELPER_THREAD_STACK,
                               [flag = std::move(flag), source = source_, done = done_.get_token()]() mutable {
                                 std::mutex mutex;
                                 std::condition_variable_any wake;
                                 std::unique_lock lock(mutex);
                                 while (!done.stop_requested()) {
                                   if (flag->load()) {
                                     source.request_stop();
                                     return;
                                   }
                                   wake.wait_for(lock, done, STOP_WATCH_SLICE, [] { return false; });
                                 }
                               });
  }
  StopFlagBridge(const StopFlagBridge&) = delete;
  StopFlagBridge& operator=(const StopFlagBridge&) = delete;
  ~StopFlagBridge() {
    done_.request_stop();
    watcher_.join();
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  static constexpr std::chrono::milliseconds STOP_WATCH_SLICE{25};
  std::stop_source source_;
  std::stop_source done_;
  platform::ThreadHandle watcher_;
};

void update_game_files(HttpClient& client, FileListResult file_list, const WorkerConfig& config) {
  const SessionHandle& session = config.session;
  session.push_history("Oyun dosyaları kontrol ediliyor...", HistoryKind::Info);
  session.set_status("Oyun dosyaları kontrol ediliyor...");
  session.update([](SessionState& s) {
    s.progress = 0.0;
    s.percent_text = "%0";
  });

  SessionReporter reporter(session);
  const EngineOutcome outcome = [&] {
    const StopFlagBridge stop(config.stop_requested);
    return run_update_engine({.file_list = std::move(file_list),
                              .client = client,
                              .game_dir = config.game_dir,
                              .base_url = config.base_url,
                              .reporter = reporter,
                              .counters = *session.counters(),
                              .stop = stop.token(),
                              .decimal_separator = decimal_separator()});
  }();
  switch (outcome.kind) {
    case EngineOutcome::Kind::Completed:
      launch_steps(session);
      return;
    case EngineOutcome::Kind::Failed:
      skip_update(outcome.message, config);
      return;
    case EngineOutcome::Kind::PartialFailure:
      session.set_status("Dosya güncellemesi başarısız.");
      session.push_history("Dosya güncellemesi başarısız!", HistoryKind::Error);
      if (ask_yes_no("Bazı dosyalar güncellenemedi.\n\nHata logunu görmek ister misiniz?", "Güncelleme Başarısız",
                     ALERT_WARNING)) {
        save_and_offer_error_log(session);
      }
      session.freeze_elapsed();
      session.set_outcome(SessionOutcome::failed());
      return;
    case EngineOutcome::Kind::Cancelled:
      session.set_status("İşlem iptal edildi.");
      session.freeze_elapsed();
      session.set_outcome(SessionOutcome::stopped());
      return;
  }
}

}  // namespace

fs::path error_log_file_path(const LocalTime& time) {
  const fs::path folder = fs::path(platform::environment("APPDATA").value_or("")) / "Quillbeck" /
                          std::string(DEFAULT_TENANT_SLUG);
  return folder / fmt::format("update_error_{:04}{:02}{:02}_{:02}{:02}{:02}.log", time.year, time.month, time.day,
                              time.hour, time.minute, time.second);
}

void save_and_offer_error_log(const SessionHandle& session) {
  const auto log = session.error_log()->copy();
  if (!log || log->empty()) {
    show_alert("Hata logu boş.", "Bilgi", ALERT_INFORMATIONAL);
    return;
  }
  const fs::path file = error_log_file_path(local_now());
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (!error) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(log->data(), static_cast<std::streamsize>(log->size()));
    if (!out || !out.flush()) error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  if (error) {
    show_alert(fmt::format("Hata logu kaydedilemedi: {}\n\nLog:\n{}", io_message(error), *log), "Hata",
               ALERT_CRITICAL);
    return;
  }
  if (ask_yes_no(fmt::format("Hata logu kaydedildi:\n{}\n\nDosyayı açmak ister misiniz?", file.string()),
                 "Hata Logu", ALERT_INFORMATIONAL)) {
    open_with_default_app(file);
  }
}

void run_session_worker(WorkerConfig config) {
  const SessionHandle session = config.session;
  if (!config.stop_requested) config.stop_requested = std::make_shared<StopFlag>(false);
  // Shared, because the branding refresh may outlive this worker.
  auto client = std::make_shared<HttpClient>();

  start_branding_refresh(config, client);

  auto file_list = std::make_shared<std::optional<FileListResult>>();
  platform::ThreadHandle file_list_thread =
      platform::spawn("file-list", HELPER_THREAD_STACK, [client, file_list, base_url = config.base_url] {
        *file_list = fetch_file_list(*client, base_url);
      });
  const SelfUpdateCheck check = check_for_launcher_update(*client, config.base_url);
  const bool fetched = file_list_thread.join();
  FileListResult list = fetched && file_list->has_value()
                            ? std::move(**file_list)
                            : FileListResult(unexpected(JobError(FileError{"dosya listesi alinamadi"})));

  const AfterCheck next = act_on_check(check, *client, config);
  if (next.session_over) return;
  if (next.skip_reason) {
    skip_update(*next.skip_reason, config);
    return;
  }
  update_game_files(*client, std::move(list), config);
}

}  // namespace launcher
