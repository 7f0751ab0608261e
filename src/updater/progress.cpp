#include "updater/progress.h"

#include <algorithm>
#include <filesystem>

#include "platform/file.h"
#include "updater/byte_counts.h"
#include "updater/staging.h"
#include "updater/unicode_lower.h"

namespace launcher {

namespace fs = std::filesystem;

void start_progress(std::vector<DownloadJob>& plan, ProgressCounters& counters, const std::set<std::string>* staged) {
  int64_t total_download = 0;
  int64_t total_extract = 0;
  for (auto& job : plan) {
    job.total_bytes = job.package_size > 0 ? job.package_size : job.file_size;
    total_download = saturating_add(total_download, job.total_bytes);
    total_extract = saturating_add(total_extract, job.file_size);
    // A fresh install of tens of thousands of files would otherwise make three failing look-ups a
    // job here, one after the other, before the first download.
    job.staged_nothing = staged != nullptr && staged->count(unicode_lower(job.staging_name)) == 0;
    if (job.staged_nothing) {
      job.complete_marker = false;
      continue;
    }
    // Through a link in place of the job folder the files of another folder would be installed. A
    // one-file package's sealed file in the shard is a marker of its own.
    job.complete_marker =
        platform::is_plain_file(sealed_file_of(job.job_dir)) ||
        (platform::is_plain_folder(job.job_dir) && platform::is_plain_file(job.job_dir / COMPLETE_MARKER_NAME));
    if (job.complete_marker) {
      // A negative size from the list counts as nothing, so taking a share back never wraps.
      job.downloaded = std::max<int64_t>(job.total_bytes, 0);
      job.extracted = std::max<int64_t>(job.file_size, 0);
      replace_share(counters.downloaded_bytes, 0, job.downloaded.load());
      replace_share(counters.extracted_bytes, 0, job.extracted.load());
    } else {
      // A link where the part file belongs is nothing of ours: it counts as no part file.
      const auto part = platform::link_facts(job.part_path);
      const int64_t present = part && part->type == fs::file_type::regular
                                  ? static_cast<int64_t>(std::min<uint64_t>(part->size, MAX_BYTE_COUNT))
                                  : 0;
      if (present > 0) {
        job.downloaded = std::max<int64_t>(std::min(job.total_bytes, present), 0);
        replace_share(counters.downloaded_bytes, 0, job.downloaded.load());
      }
    }
  }
  counters.total_download_bytes = static_cast<uint64_t>(total_download);
  counters.total_extract_bytes = static_cast<uint64_t>(total_extract);
  counters.files_total = plan.size();
}

}  // namespace launcher
