/*
 * Computes the panel's boxes from top to bottom with plain arithmetic. layout_panel carries a
 * running y: each part starts at the bottom of the one above plus a fixed gap, so a taller header
 * or status box pushes down whatever follows. The history box comes last because its height is
 * what the others leave over. The other functions hold no state and can be called in any order.
 */
#include "updater_ui/panel_layout.h"

#include <fmt/format.h>

#include <algorithm>

#include "updater_ui/theme.h"

namespace launcher {

namespace {

constexpr float HEADER_HEIGHT = 44;
constexpr float HEADER_WITH_LOGO_HEIGHT = 100;
constexpr float LOGO_MAX_HEIGHT = 58;
constexpr float MIN_HISTORY_HEIGHT = 90;
constexpr float HISTORY_BOTTOM_GAP = 20;

constexpr float GAP_AFTER_HEADER = 20;
constexpr float GAP_BEFORE_BAR = 10;
constexpr float GAP_BEFORE_TRANSFER = 8;
constexpr float GAP_BEFORE_CARDS = 20;
constexpr float GAP_BEFORE_STATUS = 20;
constexpr float GAP_BEFORE_HISTORY = 16;
constexpr float CARD_ROW_GAP = 6;

}  // namespace

float header_height(bool has_logo) { return has_logo ? HEADER_WITH_LOGO_HEIGHT : HEADER_HEIGHT; }

// One scale for both sides keeps the logo's proportions, and the tightest of the three limits
// wins. A 400 x 100 logo in a 536 wide header has limits 0.58, 1.005 and 2, so it becomes 232 x
// 58. An empty size returns before the divisions.
LogoPlacement logo_placement(int logo_width, int logo_height, float header_width) {
  if (logo_width <= 0 || logo_height <= 0) return {};
  const float w = static_cast<float>(logo_width), h = static_cast<float>(logo_height);
  const float scale = std::min({LOGO_MAX_HEIGHT / h, 0.75f * header_width / w, 2.0f});
  return LogoPlacement{w * scale, h * scale};
}

float bar_fill_width(double progress, float bar_width) {
  const float width = static_cast<float>(std::clamp(progress, 0.0, 1.0)) * bar_width;
  return width > 1.0f ? width : 0.0f;
}

float card_width(float available_width, float gap) { return (available_width - gap) / 2; }

// The minimum wins over the space there is: 100 remaining gives 90, not 80, and in a very short
// window the box runs past the content's bottom.
float history_box_height(float remaining_height) {
  return std::max(remaining_height - HISTORY_BOTTOM_GAP, MIN_HISTORY_HEIGHT);
}

std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
  const int64_t seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

float card_height() {
  return theme::BOX_MARGIN + theme::SMALL_ICON_HEIGHT + CARD_ROW_GAP + theme::CARD_VALUE_SIZE + theme::BOX_MARGIN;
}

PanelLayout layout_panel(const PanelLayoutInput& in) {
  PanelLayout l;
  l.window = Box{0, 0, in.window_width, in.window_height};
  const float inset = theme::CONTENT_INSET;
  l.content = Box{inset, inset, in.window_width - 2 * inset, in.window_height - 2 * inset};
  const float x = l.content.x, width = l.content.width;

  float y = l.content.y;
  l.header = Box{x, y, width, header_height(in.has_logo)};
  y = l.header.bottom() + GAP_AFTER_HEADER;
  l.progress_row = Box{x, y, width, std::max(theme::PROGRESS_LABEL_SIZE, theme::PERCENT_SIZE)};
  y = l.progress_row.bottom() + GAP_BEFORE_BAR;
  l.bar = Box{x, y, width, theme::BAR_HEIGHT};
  y = l.bar.bottom();
  // y moves on only when the line exists; without it the cards and all below sit 20 units higher.
  if (in.has_transfer_line) {
    l.transfer_line = Box{x, y + GAP_BEFORE_TRANSFER, width, theme::TRANSFER_SIZE};
    y = l.transfer_line->bottom();
  }
  y += GAP_BEFORE_CARDS;
  const float card_w = card_width(width, theme::ITEM_SPACING_X);
  l.files_card = Box{x, y, card_w, card_height()};
  l.elapsed_card = Box{x + card_w + theme::ITEM_SPACING_X, y, card_w, card_height()};
  y = l.files_card.bottom() + GAP_BEFORE_STATUS;
  l.status_box = Box{x, y, width, 2 * theme::BOX_MARGIN + in.status_content_height};
  y = l.status_box.bottom() + GAP_BEFORE_HISTORY;
  // With the default input y is 302 here and the content ends at 608, so the history gets 306 - 20
  // = 286.
  l.history_box = Box{x, y, width, history_box_height(l.content.bottom() - y)};
  return l;
}

}  // namespace launcher
