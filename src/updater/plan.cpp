#include "updater/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "platform/file_times.h"
#include "updater/commit_record.h"
#include "updater/file_crc32.h"
#include "updater/own_files.h"
#include "updater/relative_path.h"
#include "updater/staging.h"
#include "updater/unicode_lower.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {
constexpr const char* INVALID_PATH_TEXT = "Geçersiz dosya yolu: {}";
constexpr const char* SHARED_STAGING_TEXT = "İndirme klasörü başka bir dosyayla çakışıyor: {}";
constexpr double MTIME_TOLERANCE_SECONDS = 1.0;
}  // namespace

// One stat() per listed file: a no-op start over tens of thousands of files is mostly this.
bool needs_update(const DownloadJob& job) {
  const auto facts = platform::file_facts(job.target_path);
  if (!facts) {
    const std::error_code ec = facts.error();
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::permission_denied;
  }
  if (facts->type != fs::file_type::regular) return true;
  if (job.last_modified > 0 &&
      std::fabs(facts->modified - static_cast<double>(job.last_modified)) > MTIME_TOLERANCE_SECONDS) {
    return true;
  }
  return static_cast<int64_t>(facts->size) != job.file_size;
}

namespace {

// A file an unclean end of a commit may have left with its listed name, size and time but without
// its data. Compared with the list's CRC-32 (the record's where the list gives none); a file that
// cannot be read is taken as wrong.
bool content_differs(const DownloadJob& job, const UnfinishedCommit* unfinished) {
  if (unfinished == nullptr) return false;
  const RecordedFile* recorded = unfinished->find(job.relative_path);
  if (recorded == nullptr) return false;
  return file_crc32(job.target_path) != job.crc32.value_or(recorded->crc32);
}

}  // namespace

std::vector<DownloadJob> build_plan(std::vector<DownloadJob> jobs, const fs::path& game_dir, Reporter& reporter,
                                    std::string_view executable_name, const UnfinishedCommit* unfinished) {
  const fs::path staging = staging_dir_of(game_dir);
  std::set<std::string> seen;
  std::set<std::string> staging_names;
  std::vector<DownloadJob> plan;
  for (auto& job : jobs) {
    auto resolved = resolve_relative_path(game_dir, job.name);
    if (!resolved || is_launcher_own_path(resolved->relative, executable_name)) {
      reporter.report_updater_error(INVALID_PATH_CODE, fmt::format(INVALID_PATH_TEXT, job.name));
      continue;
    }
    if (!seen.insert(unicode_lower(resolved->relative)).second) continue;
    job.relative_path = resolved->relative;
    job.target_path = resolved->full;
    job.staging_name = staging_name_of(job.relative_path, job.version);
    // Two jobs in one part file or job folder would overwrite each other's bytes.
    if (!staging_names.insert(job.staging_name).second) {
      reporter.report_updater_error(INVALID_PATH_CODE, fmt::format(SHARED_STAGING_TEXT, job.name));
      continue;
    }
    job.job_dir = staging / job.staging_name;
    job.part_path = staging / (job.staging_name + PART_SUFFIX);
    if (needs_update(job) || content_differs(job, unfinished)) plan.push_back(std::move(job));
  }
  return plan;
}

}  // namespace launcher
