#pragma once
// The panel's font, DejaVu Sans built into the launcher, rasterised once at every size the panel
// uses, with the Turkish letters and the middle dot.

struct ImFont;
struct ImFontAtlas;

namespace launcher {

struct PanelFonts {
  ImFont* title = nullptr;            // 28
  ImFont* title_with_logo = nullptr;  // 20
  ImFont* card_value = nullptr;       // 18
  ImFont* percent = nullptr;          // 16
  ImFont* progress_label = nullptr;   // 14
  ImFont* status = nullptr;           // 13
  ImFont* transfer = nullptr;         // 12
  ImFont* small = nullptr;            // 11
};

// Adds the sizes to the atlas; the first one added becomes the toolkit's default font.
PanelFonts load_panel_fonts(ImFontAtlas& atlas);

}  // namespace launcher
