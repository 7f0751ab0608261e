/*
 * Pins the geometry of the panel's icons: which shapes each one consists of, in which order, and
 * where their points fall. Each expected value is worked out from the centre of the area and a
 * radius r taken from its shorter side, with a factor of 0.4 for one group of icons and 0.42 for
 * the other. The shapes are reached by index, so reordering them in an icon breaks these tests
 * even if the picture looks alike.
 */
#include "updater_ui/icons.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using Type = IconShape::Type;

TEST(Icons, KindIconsUseFortyPercentOfTheShorterSide) {
  // A 12 x 14 history area at (100, 200): centre (106, 207), r = 0.4 * 12 = 4.8.
  const Box area{100, 200, 12, 14};
  const auto check = icon_shapes(IconKind::Check, area);
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].type, Type::Polyline);
  EXPECT_FLOAT_EQ(check[0].thickness, 1.8f);
  ASSERT_EQ(check[0].points.size(), 3u);
  EXPECT_FLOAT_EQ(check[0].points[0].x, 106 - 4.8f);
  // 207 + 3.6 = 210.6, below the centre, as y grows downwards; the last point lies above it at
  // 203.16.
  EXPECT_FLOAT_EQ(check[0].points[1].y, 207 + 0.75f * 4.8f);
  EXPECT_FLOAT_EQ(check[0].points[2].y, 207 - 0.8f * 4.8f);

  const auto download = icon_shapes(IconKind::Download, area);
  ASSERT_EQ(download.size(), 2u);
  EXPECT_EQ(download[1].type, Type::FilledTriangle);
  EXPECT_FLOAT_EQ(download[1].points[0].y, 207 + 4.8f);

  const auto update = icon_shapes(IconKind::Update, area);
  EXPECT_EQ(update[0].type, Type::CircleOutline);
  EXPECT_FLOAT_EQ(update[0].radius, 0.85f * 4.8f);

  const auto info = icon_shapes(IconKind::Info, area);
  EXPECT_EQ(info[0].type, Type::FilledCircle);
  EXPECT_FLOAT_EQ(info[0].radius, 0.45f * 4.8f);

  // The notice triangle in its 14 x 16 area: r = 5.6.
  const auto warning = icon_shapes(IconKind::Warning, Box{0, 0, 14, 16});
  ASSERT_EQ(warning[0].points.size(), 3u);
  // Compared exactly, not within a tolerance: (7, 2.4) at the top, and (12.6, 12.48) for the last
  // corner.
  EXPECT_EQ(warning[0].points[0], (Point{7, 8 - 5.6f}));
  EXPECT_EQ(warning[0].points[2], (Point{7 + 5.6f, 8 + 0.8f * 5.6f}));
}

TEST(Icons, SmallIconsUseThinLinesAndRoundedRectangles) {
  // A 12 x 13 area at the origin: centre (6, 6.5), r = 0.42 * 12 = 5.04.
  const float r = 0.42f * 12;
  const auto box = icon_shapes(IconKind::Box, Box{0, 0, 12, 13});
  ASSERT_EQ(box.size(), 3u);
  EXPECT_EQ(box[0].type, Type::RectOutline);
  EXPECT_FLOAT_EQ(box[0].rounding, 1);
  EXPECT_FLOAT_EQ(box[0].thickness, 1.2f);
  // With r = 5.04 this is 6.5 - 4.284 + 3.024 = 5.24.
  EXPECT_FLOAT_EQ(box[1].points[0].y, 6.5f - 0.85f * r + 0.6f * r);
  EXPECT_EQ(box[2].points[1].y, box[1].points[0].y);  // the middle line meets the lid

  const auto stopwatch = icon_shapes(IconKind::Stopwatch, Box{0, 0, 12, 13});
  ASSERT_EQ(stopwatch.size(), 3u);
  EXPECT_FLOAT_EQ(stopwatch[0].center.y, 6.5f + 0.15f * r);
  // Measured from the stopwatch's lowered centre, not that of the area: 7.256 - 5.796 = 1.46.
  EXPECT_FLOAT_EQ(stopwatch[2].points[0].y, 6.5f + 0.15f * r - 1.15f * r);

  const auto clipboard = icon_shapes(IconKind::Clipboard, Box{0, 0, 12, 13});
  ASSERT_EQ(clipboard.size(), 2u);
  EXPECT_EQ(clipboard[1].type, Type::FilledRect);
  // Only the size is fixed here, 4.032 by 2.268; the place of the rectangle is left open.
  EXPECT_FLOAT_EQ(clipboard[1].points[1].x - clipboard[1].points[0].x, 0.8f * r);
  EXPECT_FLOAT_EQ(clipboard[1].points[1].y - clipboard[1].points[0].y, 0.45f * r);
}

// A new history kind needs a line of its own here, since the test does not find kinds by itself.
TEST(Icons, EveryHistoryKindHasItsIcon) {
  EXPECT_EQ(history_icon(HistoryKind::Check), IconKind::Check);
  EXPECT_EQ(history_icon(HistoryKind::Download), IconKind::Download);
  EXPECT_EQ(history_icon(HistoryKind::Error), IconKind::Error);
  EXPECT_EQ(history_icon(HistoryKind::Update), IconKind::Update);
  EXPECT_EQ(history_icon(HistoryKind::Warning), IconKind::Warning);
  EXPECT_EQ(history_icon(HistoryKind::Info), IconKind::Info);
}

}  // namespace
}  // namespace launcher
