#pragma once
// The transfer figures under the progress bar: bytes done, speed, remaining time and the overall
// fraction, computed from the engine's counters at most every 200 ms. Everything but
// TransferFigures::update is a plain function so the figures can be checked without a window.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/progress_counters.h"
#include "session/state.h"

namespace launcher {

// One reading of the seven counters.
struct CounterValues {
  uint64_t downloaded_bytes = 0;
  uint64_t session_bytes = 0;
  uint64_t total_download_bytes = 0;
  uint64_t extracted_bytes = 0;
  uint64_t total_extract_bytes = 0;
  uint64_t files_done = 0;
  uint64_t files_total = 0;
};

CounterValues read_counters(const ProgressCounters& counters);

struct TransferSample {
  std::chrono::steady_clock::time_point at;
  uint64_t session_bytes = 0;
};

// "{} sa {} dk", "{} dk {} sn" or "{} sn" for a remaining time in seconds.
std::string remaining_time_text(double seconds);

// Appends the reading to the samples, drops samples older than 3 s (keeping at least 3) and
// returns the speed in bytes per second over the kept window (0 until it spans a full second).
double sample_speed(std::deque<TransferSample>& samples, std::chrono::steady_clock::time_point now,
                    uint64_t session_bytes);

// "{done} / {total}" with the speed and remaining time, or the unpacking note, appended.
std::string transfer_line(const CounterValues& counters, double speed, std::string_view decimal_separator);

// Download progress with extraction weighed at 3 %, in 0..1.
double overall_fraction(const CounterValues& counters);

// The bar only ever moves forwards; a NaN reading changes nothing.
double advance_progress(double shown, double computed);

// "%" and the fraction as a percentage with one decimal.
std::string percent_text(double fraction, std::string_view decimal_separator);

// The window's side of the figures: its samples and the time of the last computation.
class TransferFigures {
 public:
  // Computes the figures when 200 ms have passed since the last time and at least one file is
  // planned, and writes them into the session state. Returns true when it wrote.
  bool update(std::chrono::steady_clock::time_point now, const SessionHandle& session,
              std::string_view decimal_separator);

  const std::deque<TransferSample>& samples() const { return samples_; }

 private:
  std::deque<TransferSample> samples_;
  std::optional<std::chrono::steady_clock::time_point> last_sample_at_;
};

}  // namespace launcher
