#pragma once
// Updating a file from its older local copy through the list's delta descriptor: the chunks the
// old copy lacks are fetched as byte ranges of the packs and the new file is assembled in the job
// folder, then committed like any extracted package.

#include <optional>

#include "common/result.h"
#include "net/job_error.h"
#include "updater/download_job.h"
#include "updater/extract.h"
#include "updater/pools.h"

namespace launcher {

// Nothing when the package is to be used instead: the job has no descriptor of a known mode, no
// local copy, a package download in progress, or the delta failed (then the counters are as
// before, a history line says so, and the job folder holds nothing the package needs).
// Cancelled when the run stopped; fetched chunks stay for the next run. A finished file is not yet
// durable and has no marker: it goes to the run's GroupCommit like an extracted one.
std::optional<Result<FinishedJob, JobError>> update_by_delta(DownloadJob& job, RunContext& context);

// Where the fetched chunks wait, inside the job folder, under a name no package entry can take.
std::filesystem::path delta_chunk_store(const DownloadJob& job);

// Ranges to fetch: chunks at consecutive offsets of one pack go in one request, up to this many
// bytes; a chunk larger than that goes alone.
inline constexpr uint64_t DELTA_RANGE_LIMIT = 8ULL * 1024 * 1024;

}  // namespace launcher
