#pragma once
// The main panel, painted every frame from a copy of the session state. Needs a current GUI frame
// (between NewFrame and Render) whose display size is the window's.

#include <chrono>
#include <optional>

#include "session/state.h"
#include "updater_ui/panel_fonts.h"

namespace launcher {

// The panel's fixed labels.
inline constexpr const char* PROGRESS_LABEL = "Toplam İlerleme";
inline constexpr const char* FILES_LABEL = "Dosyalar";
inline constexpr const char* ELAPSED_LABEL = "Geçen Süre";

struct LogoImage {
  void* texture = nullptr;  // the toolkit's texture id
  int width = 0;
  int height = 0;
};

struct PanelInput {
  const SessionState* state = nullptr;
  std::chrono::steady_clock::duration elapsed{};
  std::optional<LogoImage> logo;
  const PanelFonts* fonts = nullptr;
};

// What the header asked of the window this frame.
struct HeaderRequests {
  bool drag_started = false;  // the pointer went down in the header
  bool dragging = false;      // still held since then
  bool double_clicked = false;
  bool next_frame_now = false;  // the history scrolled; the next frame shows where it went
};

HeaderRequests draw_panel(const PanelInput& input);

}  // namespace launcher
