#pragma once
// Progress accounting for one run: each planned job's share of the totals, and what earlier runs
// left (part files, extracted jobs) counted as already done.

#include <set>
#include <string>
#include <vector>

#include "common/progress_counters.h"
#include "updater/download_job.h"

namespace launcher {

// Sets each job's total_bytes, complete_marker, downloaded and extracted, and the counters'
// totals. The counters must have been reset for this run. With `staged`, the lower-cased staging
// names of the jobs that have anything in the staging folder (what clean_staging() kept), the
// others are known to have nothing there and are not looked up.
void start_progress(std::vector<DownloadJob>& plan, ProgressCounters& counters,
                    const std::set<std::string>* staged = nullptr);

}  // namespace launcher
