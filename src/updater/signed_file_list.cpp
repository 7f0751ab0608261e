#include "updater/signed_file_list.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "net/api_headers.h"
#include "net/error_classification.h"
#include "platform/thread.h"
#include "signed_list/accepted_list.h"
#include "updater/file_list.h"

namespace launcher {

namespace {

constexpr std::chrono::milliseconds MISMATCH_PAUSE{500};
constexpr std::chrono::milliseconds SECOND_ATTEMPT_PAUSE{500};

constexpr std::string_view MISSING_TEXT = "imza bulunamadı";
constexpr std::string_view MALFORMED_TEXT = "imza okunamadı";
constexpr std::string_view BAD_SIGNATURE_TEXT = "imza geçersiz";
constexpr std::string_view MISMATCH_TEXT = "liste imzayla eşleşmiyor";
constexpr std::string_view OLDER_TEXT = "liste daha önce kabul edilenden eski";
constexpr std::string_view EXPIRED_TEXT = "imzanın süresi dolmuş";

uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

// The statement's bytes; a missing statement is a status error, anything longer than a
// statement may be is cut so the reader refuses it.
Result<std::string, JobError> fetch_statement_once(HttpClient& client, std::string_view base_url) {
  HttpRequest request;
  request.url = cache_busting_url(base_url, "/" + std::string(LIST_STATEMENT_PATH));
  request.headers = api_headers(ApiIdentity::FileList);
  request.time_limit = API_TIME_LIMIT;
  auto body = client.fetch_body(request, LIST_STATEMENT_MAX_BYTES + 1, BodyLimit::KeepFirstPart);
  if (!body) return unexpected(classify_fetch_failure(body.error()));
  return std::move(body->bytes);
}

// Two attempts, as for the list, unless the first one timed out.
template <class Fetch>
Result<std::string, JobError> twice(Fetch fetch) {
  auto first = fetch();
  if (first) return first;
  const JobError& error = first.error();
  if (error.is_connection() && error.connection().timed_out) return first;
  std::this_thread::sleep_for(SECOND_ATTEMPT_PAUSE);
  return fetch();
}

// The list's jobs, read on a thread of their own from the moment the bytes are in; where that
// thread cannot start or does not end normally, they are read here when asked for.
class ListReading {
 public:
  explicit ListReading(std::string_view bytes)
      : bytes_(bytes),
        thread_(platform::spawn("list-parse", READING_STACK_SIZE, [this] { read_ = file_list_jobs(bytes_); })) {}
  ListReading(const ListReading&) = delete;
  ListReading& operator=(const ListReading&) = delete;
  // Whatever the caller does next, the thread is done with the bytes before they go.
  ~ListReading() { finish(); }

  Result<std::vector<DownloadJob>, JobError> jobs() {
    finish();
    if (!read_) return file_list_jobs(bytes_);
    return std::move(*read_);
  }

 private:
  void finish() {
    if (joined_) return;
    joined_ = true;
    if (!thread_.join()) read_.reset();
  }

  static constexpr std::size_t READING_STACK_SIZE = 2 * 1024 * 1024;
  std::string_view bytes_;
  std::optional<Result<std::vector<DownloadJob>, JobError>> read_;
  bool joined_ = false;
  platform::ThreadHandle thread_;  // last: started once the fields it writes exist
};

SignedFileList unavailable(JobError error) {
  SignedFileList out;
  out.jobs = unexpected(std::move(error));
  return out;
}

SignedFileList refused(ListRefusal refusal) {
  SignedFileList out;
  out.jobs = unexpected(JobError(FileError{std::string(LIST_REFUSED_REASON)}));
  out.refusal = refusal;
  return out;
}

}  // namespace

std::string_view list_refusal_text(ListRefusal refusal) {
  switch (refusal) {
    case ListRefusal::Missing:
      return MISSING_TEXT;
    case ListRefusal::Malformed:
      return MALFORMED_TEXT;
    case ListRefusal::BadSignature:
      return BAD_SIGNATURE_TEXT;
    case ListRefusal::Mismatch:
      return MISMATCH_TEXT;
    case ListRefusal::Older:
      return OLDER_TEXT;
    case ListRefusal::Expired:
      return EXPIRED_TEXT;
  }
  return BAD_SIGNATURE_TEXT;
}

std::optional<std::string> listed_sha256(const std::vector<DownloadJob>& jobs, std::string_view name) {
  for (const DownloadJob& job : jobs) {
    if (job.removed || job.name != name) continue;
    if (!job.sha256) return std::nullopt;
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : *job.sha256) {
      hex += DIGITS[byte >> 4];
      hex += DIGITS[byte & 0xf];
    }
    return hex;
  }
  return std::nullopt;
}

SignedFileList fetch_signed_file_list(HttpClient& client, std::string_view base_url, const ListTrust& trust) {
  const std::optional<AcceptedList> before = load_accepted_list(trust.game_dir);
  for (int round = 0;; ++round) {
    auto list = twice([&] { return fetch_file_list_bytes_once(client, base_url); });
    if (!list) return unavailable(std::move(list).error());
    // The list is read while its statement is fetched and checked, the longer of the two beside
    // the shorter; what was read from a list the statement does not vouch for is dropped unused.
    ListReading reading(*list);
    auto statement = fetch_statement_once(client, base_url);
    Result<ListStatement, ListRefusal> checked = unexpected(ListRefusal::Missing);
    if (!statement) {
      // Only an answer without the statement is a refusal; an unreachable server is just that.
      if (statement.error().is_connection() || statement.error().is_cancelled()) {
        return unavailable(std::move(statement).error());
      }
    } else {
      checked = check_list_statement({.statement_text = *statement,
                                      .list_bytes = *list,
                                      .public_key_hex = trust.public_key_hex,
                                      .last_accepted_version = before ? before->version : 0,
                                      .now = unix_seconds_now()});
    }
    if (!checked) {
      const bool between_renames = checked.error() == ListRefusal::Mismatch || checked.error() == ListRefusal::Missing;
      if (between_renames && round == 0) {
        std::this_thread::sleep_for(MISMATCH_PAUSE);
        continue;
      }
      return refused(checked.error());
    }

    SignedFileList out;
    out.jobs = reading.jobs();
    if (!out.jobs) return out;
    out.version = checked->version;
    out.library_sha256 = listed_sha256(*out.jobs, trust.library_name);
    const AcceptedList after = after_acceptance(before, out.version, out.library_sha256);
    // A record that cannot be written leaves the older one; this list is valid all the same.
    if (!before || after != *before) (void)save_accepted_list(trust.game_dir, after);
    return out;
  }
}

}  // namespace launcher
