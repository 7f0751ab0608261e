#pragma once
// Resumable download of one game package into its part file, with the retry policy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/progress_counters.h"
#include "common/result.h"
#include "net/http_client.h"
#include "net/job_error.h"
#include "updater/download_job.h"

namespace launcher {

class PartGrowth;

inline constexpr int DOWNLOAD_ATTEMPTS = 6;
inline constexpr std::size_t DOWNLOAD_BUFFER_SIZE = 262'144;
// A package listed at no more than this that has no part file yet may be taken into memory instead
// (download_package's `held`): a game of tens of thousands of small files then makes and removes no
// part file per package. What such a download holds when it breaks off is written to the part file,
// so the next attempt resumes from there as from any other.
inline constexpr int64_t HELD_PACKAGE_LIMIT = 256 * 1024;

// A large package goes over several connections when the server answers ranges: each takes the
// next chunk of the package not yet in the part file and writes it there at its offset. A record
// beside the part file (segments_record_path) keeps how much of each chunk is in, so a run killed
// mid-way fetches no byte twice. Packages below min_package_size, without a listed size, or from a
// server that ignores "Range" go on one connection.
struct SegmentSettings {
  int64_t min_package_size = 64LL << 20;  // by the listed package size
  int64_t chunk_size = 8LL << 20;
  int connections = 2;
};

// Brings the job's part file to the complete package, resuming from what it already holds.
// On success the file at part_path holds exactly the package. Updates the job's package_size,
// total_bytes and downloaded, and the counters' downloaded_bytes, session_bytes and
// total_download_bytes. `stop` is the run's: the user closed the window, or a lost connection
// stopped every worker; it ends the download, the pause between attempts included, at once.
// `growth`, when given, is told how far the part file is written, for a reader that follows it.
// `held`, when given, may receive the whole package instead of the part file (see
// HELD_PACKAGE_LIMIT); job.package_held then tells it did, and the part file was not touched.
Result<void, JobError> download_package(DownloadJob& job, HttpClient& client, ProgressCounters& counters,
                                        std::stop_token stop, PartGrowth* growth = nullptr,
                                        const SegmentSettings& segments = {}, std::string* held = nullptr);

// The record of a part file written in chunks: "{staging_name}.zip.segments" beside it.
std::filesystem::path segments_record_path(const DownloadJob& job);

// How many bytes from the start of the part file hold the package: its length, or for a part file
// written in chunks the finished run from its start (nothing when its record is unreadable).
int64_t part_prefix(const DownloadJob& job);

// Removes the part file and its segments record (retrying) and takes its counted bytes back out of downloaded_bytes.
void remove_part_file(DownloadJob& job, ProgressCounters& counters);

// A "Content-Length" value; absent when missing, not a number or above the signed 64-bit range.
std::optional<int64_t> parse_content_length(std::optional<std::string_view> value);

// Start and complete length of a "Content-Range" value; each is absent when not given, "*", or
// above the signed 64-bit range.
struct ContentRange {
  std::optional<uint64_t> start;
  std::optional<uint64_t> complete_length;
  bool operator==(const ContentRange&) const = default;
};
ContentRange parse_content_range(std::optional<std::string_view> value);

// The pause before the attempt after `attempt` (1-based): min(attempt x 500, 2000) ms.
std::chrono::milliseconds retry_pause(int attempt);

}  // namespace launcher
