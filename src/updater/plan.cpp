#include "updater/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/file_times.h"
#include "platform/thread.h"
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

// The scan of a long list is one stat() and a few keys per name, spread over a few threads; a
// short list is not worth the threads.
constexpr std::size_t SCAN_THREADS_MAX = 8;
constexpr std::size_t SCAN_JOBS_PER_THREAD = 512;
constexpr std::size_t SCAN_CHUNK = 64;
constexpr std::size_t SCAN_STACK_SIZE = 256 * 1024;

// What the scan learns about one listed name; the decisions that depend on earlier entries
// (duplicates, shared staging names) and every report are made afterwards, in list order.
struct Examined {
  bool done = false;
  bool valid = false;  // a safe name that is not one of the launcher's own files
  bool needed = false;
  std::string relative;
  std::string lower;  // the de-duplication key
  std::string staging_name;
};

// A file an unclean end of a commit may have left with its listed name, size and time but without
// its data. Compared with the list's CRC-32 (the record's where the list gives none); a file that
// cannot be read is taken as wrong.
bool content_differs(const DownloadJob& job, const std::string& relative, const fs::path& full,
                     const UnfinishedCommit* unfinished) {
  if (unfinished == nullptr) return false;
  const RecordedFile* recorded = unfinished->find(relative);
  if (recorded == nullptr) return false;
  return file_crc32(full) != job.crc32.value_or(recorded->crc32);
}

void examine(const DownloadJob& job, const fs::path& game_dir, std::string_view executable_name,
             const UnfinishedCommit* unfinished, Examined& out) {
  auto resolved = resolve_relative_path(game_dir, job.name);
  if (resolved && !is_launcher_own_path(resolved->relative, executable_name)) {
    out.valid = true;
    out.lower = unicode_lower(resolved->relative);
    out.staging_name = staging_name_of(resolved->relative, job.version);
    DownloadJob probe;  // needs_update reads only the target and the listed facts
    probe.target_path = std::move(resolved->full);
    probe.file_size = job.file_size;
    probe.last_modified = job.last_modified;
    out.needed = needs_update(probe) || content_differs(job, resolved->relative, probe.target_path, unfinished);
    out.relative = std::move(resolved->relative);
  }
  out.done = true;
}

void examine_all(const std::vector<DownloadJob>& jobs, const fs::path& game_dir, std::string_view executable_name,
                 const UnfinishedCommit* unfinished, std::vector<Examined>& facts) {
  const std::size_t wanted = jobs.size() / SCAN_JOBS_PER_THREAD;
  const std::size_t threads =
      std::min({wanted, SCAN_THREADS_MAX, static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (;;) {
      const std::size_t start = next.fetch_add(SCAN_CHUNK);
      if (start >= jobs.size()) return;
      const std::size_t end = std::min(jobs.size(), start + SCAN_CHUNK);
      for (std::size_t i = start; i < end; ++i) examine(jobs[i], game_dir, executable_name, unfinished, facts[i]);
    }
  };
  std::vector<platform::ThreadHandle> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.push_back(platform::spawn("plan-scan", SCAN_STACK_SIZE, work));
  work();
  for (auto& helper : helpers) helper.join();
  // A helper that did not start or ended early leaves its entries to this thread.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!facts[i].done) examine(jobs[i], game_dir, executable_name, unfinished, facts[i]);
  }
}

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

std::vector<DownloadJob> build_plan(std::vector<DownloadJob> jobs, const fs::path& game_dir, Reporter& reporter,
                                    std::string_view executable_name, const UnfinishedCommit* unfinished) {
  const fs::path staging = staging_dir_of(game_dir);
  std::vector<Examined> facts(jobs.size());
  examine_all(jobs, game_dir, executable_name, unfinished, facts);

  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> staging_names;
  seen.reserve(jobs.size());
  staging_names.reserve(jobs.size());
  std::vector<DownloadJob> plan;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    DownloadJob& job = jobs[i];
    Examined& fact = facts[i];
    if (!fact.valid) {
      reporter.report_updater_error(INVALID_PATH_CODE, fmt::format(INVALID_PATH_TEXT, job.name));
      continue;
    }
    if (!seen.insert(std::move(fact.lower)).second) continue;
    // Two jobs in one part file or job folder would overwrite each other's bytes.
    if (!staging_names.insert(fact.staging_name).second) {
      reporter.report_updater_error(INVALID_PATH_CODE, fmt::format(SHARED_STAGING_TEXT, job.name));
      continue;
    }
    if (!fact.needed) continue;
    job.relative_path = std::move(fact.relative);
    job.target_path = game_dir / job.relative_path;
    job.staging_name = std::move(fact.staging_name);
    job.job_dir = staging / job.staging_name;
    job.part_path = staging / (job.staging_name + PART_SUFFIX);
    plan.push_back(std::move(job));
  }
  return plan;
}

}  // namespace launcher
