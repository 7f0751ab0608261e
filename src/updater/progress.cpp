#include "updater/progress.h"

#include <algorithm>
#include <filesystem>

#include "updater/staging.h"

namespace launcher {

namespace fs = std::filesystem;

void start_progress(std::vector<DownloadJob>& plan, ProgressCounters& counters) {
  uint64_t total_download = 0;
  uint64_t total_extract = 0;
  for (auto& job : plan) {
    job.total_bytes = job.package_size > 0 ? job.package_size : job.file_size;
    std::error_code ec;
    job.complete_marker = fs::is_regular_file(job.job_dir / COMPLETE_MARKER_NAME, ec);
    if (job.complete_marker) {
      // A negative size from the list counts as nothing, so taking a share back never wraps.
      job.downloaded = std::max<int64_t>(job.total_bytes, 0);
      job.extracted = std::max<int64_t>(job.file_size, 0);
      counters.downloaded_bytes += static_cast<uint64_t>(job.downloaded.load());
      counters.extracted_bytes += static_cast<uint64_t>(job.extracted.load());
    } else {
      const auto part = fs::file_size(job.part_path, ec);
      const int64_t present = ec ? 0 : static_cast<int64_t>(part);
      if (present > 0) {
        job.downloaded = std::max<int64_t>(std::min(job.total_bytes, present), 0);
        counters.downloaded_bytes += static_cast<uint64_t>(job.downloaded.load());
      }
    }
    total_download += static_cast<uint64_t>(std::max<int64_t>(job.total_bytes, 0));
    total_extract += static_cast<uint64_t>(std::max<int64_t>(job.file_size, 0));
  }
  counters.total_download_bytes = total_download;
  counters.total_extract_bytes = total_extract;
  counters.files_total = plan.size();
}

}  // namespace launcher
