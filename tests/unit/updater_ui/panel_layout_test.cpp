/*
 * Checks the arithmetic that places the parts of the panel, without drawing anything. Small
 * functions for the header, logo, bar, elapsed time and history are tested alone first, then
 * layout_panel as a whole, where each part starts below the one before it and a change higher up
 * moves those beneath.
 */
#include "updater_ui/panel_layout.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using namespace std::chrono_literals;

TEST(PanelLayout, HeaderGrowsForTheLogoAndTheLogoIsBounded) {
  EXPECT_EQ(header_height(false), 44);
  EXPECT_EQ(header_height(true), 100);

  struct Case {
    int w, h;
    float header_width, out_w, out_h;
  };
  const Case cases[] = {
      {200, 116, 536, 100, 58},      // tall enough: 58 high
      {10, 10, 536, 20, 20},         // small: at most twice its size
      {2000, 50, 536, 402, 10.05f},  // wide: three quarters of the header
  };
  for (const Case& c : cases) {
    // The tightest limit sets one scale for both sides: 58 / 116 halves the first logo, the second
    // stops at 2 although 58 would allow 5.8, and the third gets 402 / 2000 = 0.201.
    const LogoPlacement p = logo_placement(c.w, c.h, c.header_width);
    EXPECT_NEAR(p.width, c.out_w, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(p.height, c.out_h, 0.01) << c.w << "x" << c.h;
  }
  EXPECT_EQ(logo_placement(0, 10, 536).width, 0);
}

TEST(PanelLayout, BarFillIsDrawnOnlyWhenWiderThanOneUnit) {
  EXPECT_FLOAT_EQ(bar_fill_width(0.004, 500), 2);
  EXPECT_FLOAT_EQ(bar_fill_width(0.001, 500), 0);
  EXPECT_FLOAT_EQ(bar_fill_width(0.002, 500), 0);  // exactly 1 unit: not drawn
  EXPECT_FLOAT_EQ(bar_fill_width(0.5, 536), 268);
  // Fractions outside 0 to 1 are held to the bar's ends.
  EXPECT_FLOAT_EQ(bar_fill_width(1.7, 536), 536);
  EXPECT_FLOAT_EQ(bar_fill_width(-0.3, 536), 0);
}

TEST(PanelLayout, ElapsedTimeCountsWholeSecondsAndUnboundedHours) {
  EXPECT_EQ(elapsed_text(0s), "00:00:00");
  // Cut to whole seconds, not rounded up to a minute.
  EXPECT_EQ(elapsed_text(59999ms), "00:00:59");
  EXPECT_EQ(elapsed_text(3725s), "01:02:05");
  EXPECT_EQ(elapsed_text(100h), "100:00:00");
}

TEST(PanelLayout, PartsFollowEachOtherWithTheirGaps) {
  const PanelLayout l = layout_panel({});
  EXPECT_EQ(l.content.x, 32);
  EXPECT_EQ(l.content.width, 536);
  EXPECT_EQ(l.header.y, 32);
  EXPECT_EQ(l.header.height, 44);
  // 32 + 44 for the header, then a gap of 20.
  EXPECT_EQ(l.progress_row.y, 96);
  EXPECT_EQ(l.bar.y, 122);
  EXPECT_EQ(l.bar.width, 536);
  EXPECT_FALSE(l.transfer_line.has_value());
  EXPECT_EQ(l.files_card.y, 152);
  // Two cards and the gap of 8 between them fill the content: 264 + 8 + 264 = 536.
  EXPECT_EQ(l.files_card.width, 264);
  EXPECT_EQ(l.elapsed_card.x, 32 + 264 + 8);
  EXPECT_EQ(l.status_box.y, 152 + card_height() + 20);
  EXPECT_EQ(l.status_box.height, 45);
  EXPECT_EQ(l.history_box.y, l.status_box.bottom() + 16);
  // The history takes what is left, less 20 at the bottom.
  EXPECT_EQ(l.history_box.bottom(), 640 - 32 - 20);

  PanelLayoutInput with_all;
  with_all.has_logo = true;
  with_all.has_transfer_line = true;
  const PanelLayout m = layout_panel(with_all);
  ASSERT_TRUE(m.transfer_line.has_value());
  EXPECT_EQ(m.transfer_line->y, m.bar.bottom() + 8);
  // The logo makes the header 100 - 44 = 56 higher, and the transfer line pushes the cards down by
  // another 20.
  EXPECT_EQ(m.files_card.y, l.files_card.y + 56 + 20);
}

TEST(PanelLayout, HistoryNeverGetsLowerThan90AndThenOverflows) {
  EXPECT_EQ(history_box_height(300), 280);
  // 50 less the 20 at the bottom would leave 30, so the minimum applies.
  EXPECT_EQ(history_box_height(50), 90);
  PanelLayoutInput crowded;
  crowded.has_logo = true;
  crowded.has_transfer_line = true;
  crowded.status_content_height = 13 * 16;  // a status wrapped onto many lines
  const PanelLayout l = layout_panel(crowded);
  EXPECT_EQ(l.history_box.height, 90);
  // The box runs past the panel's height of 640 rather than shrink below its minimum.
  EXPECT_GT(l.history_box.bottom(), 640);
}

}  // namespace
}  // namespace launcher
