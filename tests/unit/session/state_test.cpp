/*
 * Drives the session state through its handle and checks the snapshots that come back: texts,
 * history, progress, elapsed time and the outcome's initial value. Setters change the state under
 * a lock and ask for a redraw, while the error log is kept apart, so it survives a state that can
 * no longer be read.
 */
#include "session/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace launcher {
namespace {

// A missing snapshot fails the test but yields a default state, so the caller's remaining checks
// still run without reading an empty optional.
SessionState snapshot(const SessionHandle& h) {
  auto s = h.snapshot();
  EXPECT_TRUE(s.has_value());
  return s.value_or(SessionState{});
}

TEST(SessionState, StartsWithItsInitialValues) {
  const SessionState s;
  EXPECT_EQ(s.subtitle, "GÜNCELLEME SİSTEMİ");
  EXPECT_EQ(s.status, "Hazırlanıyor...");
  EXPECT_EQ(s.files_text, "0 / 0");
  EXPECT_EQ(s.percent_text, "%0");
  EXPECT_EQ(s.outcome.kind, SessionOutcome::Kind::Pending);
  EXPECT_EQ(s.primary_color, (Rgb{0xE3, 0xE3, 0xE3}));
  EXPECT_EQ(s.secondary_color, (Rgb{0x80, 0x90, 0xA2}));
  EXPECT_EQ(s.accent_color, (Rgb{0x5A, 0x6A, 0x78}));
  EXPECT_EQ(history_kind_word(HistoryKind::Check), "check");
  EXPECT_EQ(history_kind_word(HistoryKind::Warning), "warning");
}

TEST(SessionState, HistoryKeepsTheNewestHundredAndEveryChangeAsksForARedraw) {
  int redraws = 0;
  auto h = SessionHandle::create({}, [&] { ++redraws; });
  // One entry more than the limit: "satır 1" is dropped, and the push that drops it still asks for
  // its own redraw.
  for (int i = 1; i <= 101; ++i) h.push_history("satır " + std::to_string(i), HistoryKind::Info);
  const auto s = snapshot(h);
  ASSERT_EQ(s.history.size(), 100u);
  EXPECT_EQ(s.history.front().text, "satır 2");
  EXPECT_EQ(s.history.back().text, "satır 101");
  EXPECT_EQ(redraws, 101);
}

TEST(SessionState, ReportStatusFilesHistoryByTheFirstMatchingRule) {
  struct Case {
    std::string text;
    std::optional<HistoryEntry> entry;
  };
  // The download marker is taken out wherever it stands, the rest is trimmed, and the marker goes
  // in front. "HATA İndiriliyor: x" therefore keeps two spaces in the middle, and is a download
  // despite "HATA". An empty entry means that only the status changes.
  const Case cases[] = {
      {"İndiriliyor:  data.zip ", HistoryEntry{"İndiriliyor: data.zip", HistoryKind::Download}},
      {"HATA İndiriliyor: x", HistoryEntry{"İndiriliyor: HATA  x", HistoryKind::Download}},
      {"12 dosya kontrol ediliyor...", HistoryEntry{"12 dosya kontrol ediliyor...", HistoryKind::Info}},
      {"Tüm dosyalar güncel!", HistoryEntry{"Tüm dosyalar güncel!", HistoryKind::Check}},
      {"Güncelleme tamamlandı! Başarılı: 3, Başarısız: 1",
       HistoryEntry{"Güncelleme tamamlandı! Başarılı: 3, Başarısız: 1", HistoryKind::Check}},
      // "güncel" is tested before "başarısız".
      {"Dosya güncellemesi başarısız.", HistoryEntry{"Dosya güncellemesi başarısız.", HistoryKind::Check}},
      {"Bağlantı başarısız", HistoryEntry{"Bağlantı başarısız", HistoryKind::Error}},
      {"KRİTİK HATA", HistoryEntry{"KRİTİK HATA", HistoryKind::Error}},
      {"Dosyalar yerleştiriliyor...", std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = SessionHandle::create();
    // Set beforehand so that the check below proves report_status clears it.
    h.update([](SessionState& s) { s.status_notice = true; });
    h.report_status(c.text);
    const auto s = snapshot(h);
    // The status keeps the text as given, with the spaces that the history entry loses.
    EXPECT_EQ(s.status, c.text);
    EXPECT_FALSE(s.status_notice);
    if (c.entry) {
      ASSERT_EQ(s.history.size(), 1u) << c.text;
      EXPECT_EQ(s.history[0], *c.entry) << c.text;
    } else {
      EXPECT_TRUE(s.history.empty()) << c.text;
    }
  }
}

TEST(SessionState, ProgressTextUsesTheDecimalSeparator) {
  const char* old = std::getenv("LANG");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  auto h = SessionHandle::create();
  ::setenv("LANG", "en_US.UTF-8", 1);
  // 0.1234 is 12.34 percent, shown with one decimal. The same handle gives both separators, so the
  // choice is not fixed when it is created.
  h.set_progress(0.1234f);
  EXPECT_EQ(snapshot(h).percent_text, "%12.3");
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  h.set_progress(0.1234f);
  EXPECT_EQ(snapshot(h).percent_text, "%12,3");
  // The value went in as a float, so it equals the double 0.1234 only approximately.
  EXPECT_NEAR(snapshot(h).progress, 0.1234, 1e-6);
  // The environment belongs to the whole process, so later tests would otherwise inherit the
  // Turkish setting.
  if (saved)
    ::setenv("LANG", saved->c_str(), 1);
  else
    ::unsetenv("LANG");
}

TEST(SessionState, FileCountsFillTheBarOnlyWhenNothingIsCounted) {
  auto h = SessionHandle::create();
  h.set_file_counts(3, 7);
  EXPECT_EQ(snapshot(h).files_text, "3 / 7");
  EXPECT_EQ(snapshot(h).percent_text, "%0");
  h.set_file_counts(7, 7);  // nothing was planned for download: the run is complete
  EXPECT_EQ(snapshot(h).percent_text, "%100");
  EXPECT_EQ(snapshot(h).progress, 1.0);

  auto counted = SessionHandle::create();
  // A nonzero total means files are being counted, so 7 of 7 no longer sets the bar to 100
  // percent.
  counted.counters()->files_total = 7;
  counted.set_file_counts(7, 7);  // the window's own figures drive the bar then
  EXPECT_EQ(snapshot(counted).percent_text, "%0");
  counted.set_file_counts(0, 0);
  EXPECT_EQ(snapshot(counted).files_text, "0 / 0");
}

TEST(SessionState, ElapsedTimeIsFrozenOnce) {
  // A start five seconds in the past gives a known minimum without waiting for it.
  auto h = SessionHandle::create({}, {}, std::chrono::steady_clock::now() - std::chrono::seconds(5));
  h.freeze_elapsed();
  const auto first = snapshot(h).frozen_elapsed;
  ASSERT_TRUE(first);
  EXPECT_GE(*first, std::chrono::seconds(5));
  // Lets the clock move on, so a second freeze that measured again would give a different value.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  h.freeze_elapsed();
  EXPECT_EQ(snapshot(h).frozen_elapsed, first);
}

TEST(SessionState, APoisonedStateSkipsChangesWithoutStoppingTheCaller) {
  int redraws = 0;
  auto h = SessionHandle::create({}, [&] { ++redraws; });
  h.set_status("önce");
  std::thread crashing([&] {
    // An exception that leaves a thread's function ends the process, so it is caught here, after
    // it has passed through update and poisoned the state.
    try {
      h.state()->update([](SessionState& s) {
        s.status = "yarım";
        throw std::runtime_error("worker died holding the lock");
      });
    } catch (const std::runtime_error&) {
    }
  });
  // The join ensures that the state is already poisoned when the calls below run.
  crashing.join();
  // None of these throw or block; the redraw is still asked for.
  h.set_status("sonra");
  h.push_history("x", HistoryKind::Error);
  h.set_outcome(SessionOutcome::launch_game());
  h.set_progress(0.5f);
  h.freeze_elapsed();
  // One change before the crash and five after it make six, so skipped changes count too.
  EXPECT_EQ(redraws, 6);
  // No snapshot is given, so the half-made change "yarım" is never seen.
  EXPECT_FALSE(h.snapshot().has_value());
  // The error log has its own lock and still works.
  h.append_error_log("[SELF_UPDATE_CHECK] HTTP 500");
  EXPECT_NE(h.error_log()->copy().value().find("] [SELF_UPDATE_CHECK] HTTP 500\r\n"), std::string::npos);
}

TEST(SessionState, ErrorLogLinesCarryTheLocalTime) {
  auto h = SessionHandle::create();
  h.append_error_log("[UPDATE_SKIPPED] x");
  h.append_error_log("ikinci");
  const std::string log = h.error_log()->copy().value();
  // The digits of the time vary, so only the length is compared with a sample of the same shape.
  ASSERT_EQ(log.size(), std::string("[00:00:00] [UPDATE_SKIPPED] x\r\n[00:00:00] ikinci\r\n").size());
  EXPECT_EQ(log[0], '[');
  EXPECT_EQ(log[3], ':');
  // Index 9 is the bracket that closes the time; the 23 characters from there reach the opening
  // bracket of the second line, which shows that exactly one CRLF parts them.
  EXPECT_EQ(log.substr(9, 23), "] [UPDATE_SKIPPED] x\r\n[");
}

}  // namespace
}  // namespace launcher
