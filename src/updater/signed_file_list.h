#pragma once
// The file list taken only with a valid signed statement (docs/signed-file-list.md), for builds
// that carry a public key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http_client.h"
#include "net/job_error.h"
#include "signed_list/statement.h"
#include "updater/download_job.h"

namespace launcher {

// The history line of a refused list, with the reason's own text.
inline constexpr std::string_view LIST_REFUSED_HISTORY = "Dosya listesi reddedildi: {}";
// What the engine shows as the reason the list could not be used.
inline constexpr std::string_view LIST_REFUSED_REASON = "dosya listesi doğrulanamadı";
// The reason in the history line.
std::string_view list_refusal_text(ListRefusal refusal);

struct ListTrust {
  std::string_view public_key_hex;  // 64 hex digits
  std::filesystem::path game_dir;   // the accepted record lives below it
  std::string_view library_name;    // the listed name whose "sha256" guards the library's load
};

struct SignedFileList {
  Result<std::vector<DownloadJob>, JobError> jobs = unexpected(JobError());
  std::optional<ListRefusal> refusal;         // set (with a File error in jobs) for a refused list
  uint64_t version = 0;                       // the accepted statement's version
  std::optional<std::string> library_sha256;  // the library's listed "sha256", when there is one
};

// GETs the list and "{base}/api/client/v3/filelist.sig". A statement that does not match the list
// (a publish between the two requests) gets both fetched once more; every other refusal is final.
// An accepted list's version (and its library value) is recorded before the jobs are returned.
SignedFileList fetch_signed_file_list(HttpClient& client, std::string_view base_url, const ListTrust& trust);

// The listed SHA-256 (64 lower-case hex digits) of the first file listed under `name`, if it has one.
std::optional<std::string> listed_sha256(const std::vector<DownloadJob>& jobs, std::string_view name);

}  // namespace launcher
