/*
 * Asks the update server for a newer launcher and puts the offer to the user.
 * check_for_launcher_update() fetches the announcement, sorts failures into unreachable or
 * invalid, and holds back versions already known to fail on this machine. prompt_launcher_update()
 * then announces a mandatory update or asks about an optional one. Neither installs anything; the
 * caller acts on what they return.
 */
#include <fmt/format.h>

#include "common/text.h"
#include "dialogs/dialogs.h"
#include "net/api_headers.h"
#include "net/error_classification.h"
#include "self_update/announcement.h"
#include "self_update/failed_versions.h"
#include "self_update/self_update.h"

namespace launcher {

namespace {

// The announcement is a few hundred bytes; anything near this is not an announcement.
constexpr std::size_t ANNOUNCEMENT_MAX_BYTES = 1024 * 1024;

constexpr std::string_view CANCELLED_SUMMARY = "iptal edildi";
constexpr std::string_view UNREADABLE_ANSWER = "güncelleme bilgisi okunamadı";
constexpr std::string_view AVAILABLE_HISTORY = "Uygulama güncellemesi mevcut: v{}";
// The placeholders are filled by position, here and in OPTIONAL_TEXT: the offered version first,
// then the running one. Rewording must keep that order.
constexpr std::string_view MANDATORY_TEXT =
    "Yeni bir sürüm mevcut: {}\nKullandığınız sürüm: {}\n\nBu güncelleme zorunludur. "
    "Güncellemeyi başlatmak için OK'a basın.";
constexpr std::string_view MANDATORY_TITLE = "Zorunlu Güncelleme Mevcut";
constexpr std::string_view OPTIONAL_TEXT =
    "Yeni bir sürüm mevcut: {}\nKullandığınız sürüm: {}\n\nUygulamayı şimdi güncellemek ister misiniz?";
constexpr std::string_view OPTIONAL_TITLE = "Güncelleme Mevcut";
constexpr std::string_view DECLINED_HISTORY = "Güncelleme reddedildi";

// Only a connection error becomes Unreachable, keeping its timeout flag. An error that is neither
// connection nor file is taken as a cancellation.
SelfUpdateCheck from_job_error(const JobError& error) {
  if (error.is_connection()) {
    return {SelfUpdateCheck::Unreachable{error.connection().summary, error.connection().timed_out}};
  }
  if (error.is_file()) return {SelfUpdateCheck::Invalid{error.file().message}};
  return {SelfUpdateCheck::Invalid{std::string(CANCELLED_SUMMARY)}};
}

}  // namespace

SelfUpdateCheck check_for_launcher_update(HttpClient& client, std::string_view base_url,
                                          const std::filesystem::path& executable_path) {
  HttpRequest request;
  request.url = cache_busting_url(base_url, "/api/client/v3/updater");
  request.headers = api_headers(ApiIdentity::LauncherUpdate);
  request.time_limit = API_TIME_LIMIT;

  // One byte past the cap tells an answer that is too long from one that just fits; an oversized
  // answer is the server's fault, not a connection problem.
  auto fetched = client.fetch_body(request, ANNOUNCEMENT_MAX_BYTES + 1, BodyLimit::KeepFirstPart);
  if (!fetched) return from_job_error(classify_fetch_failure(fetched.error()));
  if (fetched->bytes.size() > ANNOUNCEMENT_MAX_BYTES) return {SelfUpdateCheck::Invalid{std::string(UNREADABLE_ANSWER)}};
  if (!is_valid_utf8(fetched->bytes)) {
    // Broken text is dressed as an I/O error so that it passes through the same classification as
    // other failures.
    return from_job_error(
        classify_io_error(IoError{IoKind::InvalidData, std::nullopt, "stream did not contain valid UTF-8"}));
  }
  SelfUpdateCheck check = read_announcement(fetched->bytes);
  if (const auto* available = std::get_if<SelfUpdateCheck::Available>(&check.value);
      available && !executable_path.empty()) {
    // Keeps a launcher that was rolled back from being offered the same update at every start.
    // With 1.4.0 recorded as failed, 1.4.0 and 1.3.9 count as up to date and 1.4.1 is offered. The
    // record is found through the executable's path, so an empty path skips this check.
    const auto failed = failed_version(executable_path);
    if (failed && !is_newer_version(available->info.version_parts, *failed)) return {SelfUpdateCheck::UpToDate{}};
  }
  return check;
}

bool prompt_launcher_update(const LauncherUpdateInfo& info, SelfUpdateReporter& reporter) {
  reporter.push_history(fmt::format(AVAILABLE_HISTORY, info.version_text), SelfUpdateNote::Update);
  // Stays true for a mandatory update, whose alert offers no choice.
  bool accepted = true;
  if (info.mandatory) {
    show_alert(fmt::format(MANDATORY_TEXT, info.version_text, launcher_version_text()), MANDATORY_TITLE,
               ALERT_INFORMATIONAL);
  } else {
    accepted = ask_yes_no(fmt::format(OPTIONAL_TEXT, info.version_text, launcher_version_text()), OPTIONAL_TITLE,
                          ALERT_INFORMATIONAL);
  }
  // Reached only by refusing an optional update. After acceptance the reporter is left open,
  // because the installation goes on using it for progress and its own ending.
  if (!accepted) {
    reporter.push_history(DECLINED_HISTORY, SelfUpdateNote::Warning);
    reporter.end_declined();
  }
  return accepted;
}

}  // namespace launcher
