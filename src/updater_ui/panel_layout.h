#pragma once
// Where the main panel's parts go, as plain arithmetic on the window size and the few measured
// text heights, so the placement can be checked without a window.

#include <chrono>
#include <optional>
#include <string>

namespace launcher {

struct Box {
  float x = 0, y = 0, width = 0, height = 0;
  float right() const { return x + width; }
  float bottom() const { return y + height; }
};

struct LogoPlacement {
  float width = 0, height = 0;
};

float header_height(bool has_logo);
// The logo at most 58 high, at most three quarters of the header wide and at most twice its size.
LogoPlacement logo_placement(int logo_width, int logo_height, float header_width);
// The filled part of the progress bar; 0 when it would be 1 unit wide or less.
float bar_fill_width(double progress, float bar_width);
float card_width(float available_width, float gap);
float history_box_height(float remaining_height);
// "{:02}:{:02}:{:02}" in whole seconds; the hours are not limited to two digits.
std::string elapsed_text(std::chrono::steady_clock::duration elapsed);

struct PanelLayoutInput {
  float window_width = 600;
  float window_height = 640;
  bool has_logo = false;
  bool has_transfer_line = false;
  float status_content_height = 13;  // the status line (or the notice icon) as laid out
};

struct PanelLayout {
  Box window;
  Box content;  // the window shrunk by the inset on every side
  Box header;
  Box progress_row;
  Box bar;
  std::optional<Box> transfer_line;
  Box files_card;
  Box elapsed_card;
  Box status_box;
  Box history_box;
};

PanelLayout layout_panel(const PanelLayoutInput& input);

// The card's inner height: icon row, gap and value.
float card_height();

}  // namespace launcher
