/*
 * Checks the numbers and texts shown during a transfer, first as free functions and then through
 * TransferFigures. The free functions get their counters, samples and separator as arguments.
 * TransferFigures reads the counters of a session and writes percentage, progress and transfer
 * line into its state, so those tests set counters, call update and look at a snapshot. Times are
 * passed in, so no test has to wait.
 */
#include "updater_ui/transfer_figures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/size_format.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t MB = 1048576;

TEST(SizeText, ShowsEachRangeWithItsDecimalsAndTheUsersSeparator) {
  struct Case {
    int64_t bytes;
    const char* separator;
    const char* text;
  };
  // The unit is chosen from the exact byte count before rounding, so 1048575 stays in KB and shows
  // 1024 KB. KB has no decimals (1.5 becomes 2), MB one and GB two.
  const Case cases[] = {
      {0, ".", "0 B"},           {1023, ".", "1023 B"},        {1536, ".", "2 KB"},
      {1536, ",", "2 KB"},       {1572864, ".", "1.5 MB"},     {1572864, ",", "1,5 MB"},
      {1048575, ".", "1024 KB"}, {2415919104, ".", "2.25 GB"}, {2415919104, ",", "2,25 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes, c.separator), c.text) << c.bytes << c.separator;
}

TEST(RemainingTime, RoundsUpShortTimesAndSplitsLongOnes) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Below 60 s the value is rounded up, so 59.2 gives 60 sn and a tiny rest never shows as 0. From
  // 60 s on, fractions are cut: 61.7 is 1 dk 1 sn. From an hour on, seconds are dropped: 3725 is 1
  // sa 2 dk.
  const Case cases[] = {
      {59.2, "60 sn"},           {0.2, "1 sn"},         {0.0001, "1 sn"},
      {59.0, "59 sn"},           {60.0, "1 dk 0 sn"},   {61.7, "1 dk 1 sn"},
      {3599.9, "59 dk 59 sn"},   {3600.0, "1 sa 0 dk"}, {3725.0, "1 sa 2 dk"},
      {360000.0, "100 sa 0 dk"},
  };
  for (const Case& c : cases) EXPECT_EQ(remaining_time_text(c.seconds), c.text) << c.seconds;
}

TEST(TransferLine, AppendsSpeedAndRemainingTimeWhileBytesAreMissing) {
  CounterValues c;
  c.downloaded_bytes = 50 * MB;
  c.total_download_bytes = 100 * MB;
  c.files_total = 3;
  // 50 MB left at 2 MB/s: 25 s.
  EXPECT_EQ(transfer_line(c, 2.0 * MB, "."), "50.0 MB / 100.0 MB  ·  2.0 MB/sn  ·  ~25 sn kaldı");
  EXPECT_EQ(transfer_line(c, 2.0 * MB, ","), "50,0 MB / 100,0 MB  ·  2,0 MB/sn  ·  ~25 sn kaldı");
  // No speed measured yet: the byte counts alone.
  EXPECT_EQ(transfer_line(c, 0.0, "."), "50.0 MB / 100.0 MB");
}

TEST(TransferLine, MoreBytesThanPlannedShowTheTotalTwiceAndNoRemainingTime) {
  CounterValues c;
  c.downloaded_bytes = 120 * MB;
  c.total_download_bytes = 100 * MB;
  c.files_done = 1;
  c.files_total = 2;
  // All planned bytes are there but one file is still open, so a note on unpacking takes the place
  // of speed and time. It goes once files_done reaches files_total.
  EXPECT_EQ(transfer_line(c, 5.0 * MB, "."), "100.0 MB / 100.0 MB  ·  dosyalar açılıyor");
  c.files_done = 2;
  EXPECT_EQ(transfer_line(c, 5.0 * MB, "."), "100.0 MB / 100.0 MB");
}

TEST(OverallFraction, WeighsExtractionAtThreePercentAndFallsBackToFileCounts) {
  CounterValues c;
  c.total_download_bytes = 100 * MB;
  c.total_extract_bytes = 100 * MB;
  c.downloaded_bytes = 50 * MB;
  c.files_total = 4;
  // Half the download at a weight of 0.97 gives 0.485; nothing is extracted yet.
  EXPECT_EQ(percent_text(overall_fraction(c), "."), "%48.5");
  EXPECT_EQ(percent_text(overall_fraction(c), ","), "%48,5");

  c.downloaded_bytes = 100 * MB;
  c.extracted_bytes = 100 * MB;
  EXPECT_DOUBLE_EQ(overall_fraction(c), 1.0);
  c.extracted_bytes = 300 * MB;  // never counted beyond the plan
  EXPECT_DOUBLE_EQ(overall_fraction(c), 1.0);

  // With no byte totals to divide by, the files decide: 1 / 4.
  CounterValues files_only;
  files_only.files_done = 1;
  files_only.files_total = 4;
  EXPECT_DOUBLE_EQ(overall_fraction(files_only), 0.25);
}

TEST(OverallFraction, TheBarNeverMovesBack) {
  EXPECT_DOUBLE_EQ(advance_progress(0.834, 0.80), 0.834);
  EXPECT_EQ(percent_text(advance_progress(0.834, 0.80), "."), "%83.4");
  EXPECT_DOUBLE_EQ(advance_progress(0.834, 0.9), 0.9);
  // A NaN must not reach the bar; the previous value is kept.
  EXPECT_DOUBLE_EQ(advance_progress(0.5, std::numeric_limits<double>::quiet_NaN()), 0.5);
}

TEST(SampleSpeed, MeasuresOverTheLastThreeSecondsOnceASecondHasPassed) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  std::deque<TransferSample> samples;
  EXPECT_EQ(sample_speed(samples, t0, 0), 0.0);
  EXPECT_EQ(sample_speed(samples, t0 + 500ms, 1000), 0.0);  // less than a second of samples
  // 4000 bytes in the 2 s since the oldest sample.
  EXPECT_DOUBLE_EQ(sample_speed(samples, t0 + 2s, 4000), 2000.0);
  // Exactly 3 s old still counts.
  EXPECT_DOUBLE_EQ(sample_speed(samples, t0 + 3s, 6000), 2000.0);
  EXPECT_EQ(samples.size(), 4u);
  // Old samples go while at least three are held.
  EXPECT_DOUBLE_EQ(sample_speed(samples, t0 + 10s, 20000), (20000.0 - 6000.0) / 7.0);
  // The samples at 0, 0.5 and 2 s are dropped. The one at 3 s stays although it is 7 s old, since
  // a speed needs two points: 14000 bytes in 7 s.
  EXPECT_EQ(samples.size(), 2u);
}

class TransferFiguresTest : public testing::Test {
 protected:
  SessionHandle session = SessionHandle::create();
  TransferFigures figures;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{} + 1000s;

  // Returns a copy, so each call shows the state as of that moment.
  SessionState state() const { return *session.snapshot(); }
};

TEST_F(TransferFiguresTest, NothingIsComputedWithoutPlannedFiles) {
  // A byte total alone is not a plan: files_total is still 0, so update writes nothing and the
  // initial percentage remains.
  session.counters()->total_download_bytes = 100;
  EXPECT_FALSE(figures.update(t0, session, "."));
  EXPECT_FALSE(state().transfer_line.has_value());
  EXPECT_EQ(state().percent_text, "%0");
}

TEST_F(TransferFiguresTest, WritesAtMostEvery200MsAndKeepsTheBarFromMovingBack) {
  ProgressCounters& c = *session.counters();
  c.files_total = 2;
  c.total_download_bytes = 1000;
  c.downloaded_bytes = 834;
  ASSERT_TRUE(figures.update(t0, session, "."));
  EXPECT_EQ(state().percent_text, "%83.4");
  EXPECT_EQ(state().transfer_line, "834 B / 1000 B");

  c.downloaded_bytes = 800;  // a restarted download counts less for a while
  EXPECT_FALSE(figures.update(t0 + 199ms, session, "."));
  // Exactly 200 ms after the last write is enough. The bar holds its 0.834 while the transfer line
  // shows the real, lower count; the separator may change between calls.
  ASSERT_TRUE(figures.update(t0 + 200ms, session, ","));
  EXPECT_DOUBLE_EQ(state().progress, 0.834);
  EXPECT_EQ(state().percent_text, "%83,4");
  EXPECT_EQ(state().transfer_line, "800 B / 1000 B");
}

TEST_F(TransferFiguresTest, PoisonedStateIsLeftAlone) {
  // With a planned file, the false result below cannot come from an empty plan.
  session.counters()->files_total = 1;
  // The exception thrown inside the update reaches the caller and leaves the state unusable for
  // later updates.
  EXPECT_THROW(session.state()->update([](SessionState&) { throw std::runtime_error("worker died"); }),
               std::runtime_error);
  EXPECT_FALSE(figures.update(t0, session, "."));
}

}  // namespace
}  // namespace launcher
