/*
 * Turns the engine's counters into the speed, the transfer line, the percentage and the bar's
 * position. TransferFigures::update drives it: it limits the rate, reads the counters, adds a
 * sample for the speed, and writes the results into the session state in one update. The samples
 * and the time of the last computation are the only data kept between calls; the other functions
 * work on their arguments alone.
 */
#include "updater_ui/transfer_figures.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/size_format.h"
#include "common/text.h"

namespace launcher {

namespace {

constexpr auto SAMPLE_INTERVAL = std::chrono::milliseconds(200);
constexpr auto SPEED_WINDOW = std::chrono::seconds(3);
// Far beyond anything shown, but small enough to convert to whole seconds safely.
constexpr double LONGEST_REMAINING_SECONDS = 1e15;

constexpr std::string_view HOURS_TEXT = "{} sa {} dk";
constexpr std::string_view MINUTES_TEXT = "{} dk {} sn";
constexpr std::string_view SECONDS_TEXT = "{} sn";
constexpr std::string_view SEPARATOR = "  ·  ";
constexpr std::string_view SPEED_TEXT = "{}/sn";
constexpr std::string_view REMAINING_TEXT = "~{} kaldı";
constexpr std::string_view UNPACKING_TEXT = "dosyalar açılıyor";

// Byte counts are subtracted as signed values, so a count past its total gives a negative number
// instead of wrapping to a huge one.
int64_t as_signed(uint64_t value) { return static_cast<int64_t>(value); }

}  // namespace

// Each counter is loaded by itself, so the values may come from slightly different moments; the
// figures must cope with a done count ahead of its total.
CounterValues read_counters(const ProgressCounters& c) {
  return CounterValues{c.downloaded_bytes.load(), c.session_bytes.load(),       c.total_download_bytes.load(),
                       c.extracted_bytes.load(),  c.total_extract_bytes.load(), c.files_done.load(),
                       c.files_total.load()};
}

// Hours and minutes drop the fraction, while plain seconds round up and never show 0: 3725 gives
// "1 sa 2 dk", 125.9 gives "2 dk 5 sn" and 0.3 gives "1 sn".
std::string remaining_time_text(double seconds) {
  const double t = std::min(seconds, LONGEST_REMAINING_SECONDS);
  const auto whole = static_cast<int64_t>(std::floor(t));
  if (t >= 3600.0) return fmt::format(HOURS_TEXT, whole / 3600, (whole % 3600) / 60);
  if (t >= 60.0) return fmt::format(MINUTES_TEXT, whole / 60, whole % 60);
  return fmt::format(SECONDS_TEXT, std::max<int64_t>(1, static_cast<int64_t>(std::ceil(t))));
}

double sample_speed(std::deque<TransferSample>& samples, std::chrono::steady_clock::time_point now,
                    uint64_t session_bytes) {
  samples.push_back(TransferSample{now, session_bytes});
  while (samples.size() >= 3 && now - samples.front().at > SPEED_WINDOW) samples.pop_front();
  // The new sample is already in, so front() exists. Dropping stops at two samples, so after a
  // pause the window can exceed 3 s: readings at 0 s and 10 s are averaged over all ten.
  const TransferSample& oldest = samples.front();
  const double elapsed = std::chrono::duration<double>(now - oldest.at).count();
  // Too short a span would make the speed jump; transfer_line leaves out speed and remaining time
  // while it is 0.
  if (elapsed < 1.0) return 0.0;
  return static_cast<double>(as_signed(session_bytes) - as_signed(oldest.session_bytes)) / elapsed;
}

std::string transfer_line(const CounterValues& c, double speed, std::string_view separator) {
  const int64_t total = as_signed(c.total_download_bytes);
  const int64_t done = std::min(as_signed(c.downloaded_bytes), total);
  // Taken from the uncapped count, so it can be negative; the unpacking branch below covers that
  // as well as 0.
  const int64_t remaining = total - as_signed(c.downloaded_bytes);
  std::string line = format_size(done, separator) + " / " + format_size(total, separator);
  if (remaining > 0 && speed > 0.0) {
    line += SEPARATOR;
    line += fmt::format(SPEED_TEXT, format_size(static_cast<int64_t>(speed), separator));
    line += SEPARATOR;
    line += fmt::format(REMAINING_TEXT, remaining_time_text(static_cast<double>(remaining) / speed));
  } else if (remaining <= 0 && c.files_done < c.files_total) {
    line += SEPARATOR;
    line += UNPACKING_TEXT;
  }
  return line;
}

// With 1000 bytes to download and 2000 to extract the denominator is 1060; all downloaded and half
// extracted gives (1000 + 30) / 1060, about 0.97. Without byte totals the file counts decide, and
// with nothing planned the result is 0.
double overall_fraction(const CounterValues& c) {
  constexpr double EXTRACT_WEIGHT = 0.03;
  const double total_download = static_cast<double>(c.total_download_bytes);
  const double total_extract = static_cast<double>(c.total_extract_bytes);
  const double denominator = total_download + EXTRACT_WEIGHT * total_extract;
  double f;
  if (denominator > 0.0) {
    const double done = static_cast<double>(std::min(c.downloaded_bytes, c.total_download_bytes));
    const double extracted = static_cast<double>(std::min(c.extracted_bytes, c.total_extract_bytes));
    f = (done + EXTRACT_WEIGHT * extracted) / denominator;
  } else if (c.files_total > 0) {
    f = static_cast<double>(c.files_done) / static_cast<double>(c.files_total);
  } else {
    return 0.0;
  }
  // More files reported done than planned must not show more than a full bar.
  return std::clamp(f, 0.0, 1.0);
}

double advance_progress(double shown, double computed) {
  if (std::isnan(computed)) return shown;
  return std::max(shown, computed);
}

std::string percent_text(double fraction, std::string_view separator) {
  return "%" + replace_all(fmt::format("{:.1f}", fraction * 100.0), ".", separator);
}

bool TransferFigures::update(std::chrono::steady_clock::time_point now, const SessionHandle& session,
                             std::string_view separator) {
  if (last_sample_at_ && now - *last_sample_at_ < SAMPLE_INTERVAL) return false;
  // Set before the check for planned files, so a call that finds none also uses up the interval.
  last_sample_at_ = now;

  const CounterValues c = read_counters(*session.counters());
  // Leaves before sampling, so the speed window starts once files are planned.
  if (c.files_total == 0) return false;

  const double speed = sample_speed(samples_, now, c.session_bytes);
  std::string line = transfer_line(c, speed, separator);
  const double fraction = overall_fraction(c);

  const bool written = session.state()->update([&](SessionState& s) {
    s.progress = advance_progress(s.progress, fraction);
    // Built from the stored progress, not the new fraction, so the text agrees with the bar when a
    // lower reading is held back.
    s.percent_text = percent_text(s.progress, separator);
    s.transfer_line = std::move(line);
  });
  if (written) session.request_redraw();
  return written;
}

}  // namespace launcher
