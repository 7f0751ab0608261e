#include "updater/plan.h"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <string>

#include "platform/file_times.h"
#include "updater/relative_path.h"
#include "updater/staging.h"
#include "updater/unicode_lower.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {
constexpr const char* INVALID_PATH_TEXT = "Geçersiz dosya yolu: {}";
constexpr double MTIME_TOLERANCE_SECONDS = 1.0;
}  // namespace

bool needs_update(const DownloadJob& job) {
  std::error_code ec;
  const fs::file_status status = fs::status(job.target_path, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (ec) return ec == std::errc::permission_denied;
  if (status.type() != fs::file_type::regular) return true;
  if (job.last_modified > 0) {
    if (auto mtime = platform::modification_time(job.target_path)) {
      if (std::fabs(*mtime - static_cast<double>(job.last_modified)) > MTIME_TOLERANCE_SECONDS) return true;
    }
  }
  const auto size = fs::file_size(job.target_path, ec);
  if (ec) return true;
  return static_cast<int64_t>(size) != job.file_size;
}

std::vector<DownloadJob> build_plan(std::vector<DownloadJob> jobs, const fs::path& game_dir, Reporter& reporter) {
  const fs::path staging = staging_dir_of(game_dir);
  std::set<std::string> seen;
  std::vector<DownloadJob> plan;
  for (auto& job : jobs) {
    auto resolved = resolve_relative_path(game_dir, job.name);
    if (!resolved) {
      reporter.report_updater_error(INVALID_PATH_CODE, fmt::format(INVALID_PATH_TEXT, job.name));
      continue;
    }
    if (!seen.insert(unicode_lower(resolved->relative)).second) continue;
    job.relative_path = resolved->relative;
    job.target_path = resolved->full;
    job.job_dir = staging / job.key;
    job.part_path = staging / (job.key + PART_SUFFIX);
    if (needs_update(job)) plan.push_back(std::move(job));
  }
  return plan;
}

}  // namespace launcher
