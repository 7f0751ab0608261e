#pragma once
// The transfer counters the engine writes and the window reads without a lock.

#include <atomic>
#include <cstdint>

namespace launcher {

struct ProgressCounters {
  std::atomic<uint64_t> downloaded_bytes{0};      // package bytes present in part files
  std::atomic<uint64_t> session_bytes{0};         // bytes received over the network this run
  std::atomic<uint64_t> total_download_bytes{0};  // sum of the planned jobs' download shares
  std::atomic<uint64_t> extracted_bytes{0};       // main-file bytes written by extraction
  std::atomic<uint64_t> total_extract_bytes{0};   // sum of the planned jobs' file sizes
  std::atomic<uint64_t> files_done{0};
  std::atomic<uint64_t> files_total{0};

  void reset() {
    for (auto* c : {&downloaded_bytes, &session_bytes, &total_download_bytes, &extracted_bytes, &total_extract_bytes,
                    &files_done, &files_total}) {
      c->store(0);
    }
  }
};

}  // namespace launcher
