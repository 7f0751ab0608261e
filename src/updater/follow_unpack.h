#pragma once
// Unpacking a large package while it downloads: a follower thread reads the part file as far as
// the download has written it, and inflates the package's first entry, when that is the listed
// file, into a staging file beside the part file. The result is only a proposal: the extraction
// adopts it for the listed file once the finished package's central directory agrees with it, and
// otherwise extracts the package the normal way.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/progress_counters.h"
#include "crypto/sha256.h"
#include "platform/thread.h"
#include "updater/download_job.h"
#include "updater/part_growth.h"

namespace launcher {

// Packages at least this large are followed: below it the download is over before a follower
// would have got going.
inline constexpr int64_t FOLLOW_MIN_PACKAGE_SIZE = 2'097'152;
// The staging file's name: the part file's staging name with this suffix.
inline constexpr const char* FOLLOW_SUFFIX = ".unpacking";

// What the follower made of the entry at the start of the part file.
struct FollowedEntry {
  std::filesystem::path staged;  // the listed file, inflated and synced
  std::string raw_name;          // as the local header stores it
  uint16_t method = 0;
  uint64_t data_offset = 0;            // where its compressed bytes start
  uint64_t compressed_used = 0;        // compressed bytes the data took
  uint64_t size = 0;                   // bytes written, counted into the job's `extracted`
  uint32_t crc = 0;                    // CRC-32 of what was written
  std::optional<Sha256Digest> sha256;  // when the list gives one
  // Set once the staged file went into the job folder or was given up.
  bool settled = false;
};

// Gives up a followed entry that was not adopted: the staging file goes and its bytes come out of
// the counters. Nothing once settled.
void discard_followed(FollowedEntry& entry, DownloadJob& job, ProgressCounters& counters);

// The follower of one download. Ends (at once on a stop) and discards its work when dropped.
class PartFollower {
 public:
  // Nothing when the package is too small, already complete, or no thread can be had.
  static std::unique_ptr<PartFollower> start(DownloadJob& job, ProgressCounters& counters, std::stop_token stop);

  PartFollower(DownloadJob& job, ProgressCounters& counters, std::stop_token stop);
  ~PartFollower();
  PartFollower(const PartFollower&) = delete;
  PartFollower& operator=(const PartFollower&) = delete;

  // What the download tells the follower.
  PartGrowth& growth() { return growth_; }
  // The download finished the part file: waits for the follower to reach its end. The entry when
  // the follower could take the listed file through whole; nothing otherwise.
  std::optional<FollowedEntry> finish();

 private:
  struct Run;
  void stop_and_join();

  DownloadJob& job_;
  ProgressCounters& counters_;
  PartGrowth growth_;
  std::stop_source own_stop_;
  std::stop_callback<std::function<void()>> run_stop_link_;
  std::unique_ptr<Run> run_;
  platform::ThreadHandle thread_;
  bool joined_ = false;
};

}  // namespace launcher
