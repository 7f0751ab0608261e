#pragma once
// The panel's font, DejaVu Sans built into the launcher, rasterised at every size the panel uses,
// with the Turkish letters and the middle dot, at the screen's density (pixels per unit).

struct ImFont;
struct ImFontAtlas;

namespace launcher {

// The sizes marked "figures" hold only what the panel's own labels and figures are written in:
// printable ASCII, the Turkish letters and "·". The others hold text from outside as well.
struct PanelFonts {
  ImFont* title = nullptr;            // 28
  ImFont* title_with_logo = nullptr;  // 20
  ImFont* card_value = nullptr;       // 18, figures
  ImFont* percent = nullptr;          // 16, figures
  ImFont* progress_label = nullptr;   // 14, figures
  ImFont* status = nullptr;           // 13
  ImFont* transfer = nullptr;         // 12, figures
  ImFont* small = nullptr;            // 11
  float density = 1;                  // pixels per unit the glyphs were rasterised at
};

// Densities beyond this would only make the atlas large.
inline constexpr float MAX_FONT_DENSITY = 4;
// The density the fonts are rasterised at for a window's content scale.
float font_density(float content_scale);

// Adds the sizes to the atlas, rasterised at `density` pixels per unit with their metrics in units
// (sizes as named above); the first one added becomes the toolkit's default font. The atlas is
// built here when the density is not 1.
PanelFonts load_panel_fonts(ImFontAtlas& atlas, float density = 1);

}  // namespace launcher
