#include "updater_ui/panel_fonts.h"

#include <imgui.h>

#include <algorithm>

#include "updater_ui/embedded_font.h"
#include "updater_ui/theme.h"

namespace launcher {

namespace {

// For text from outside (the tenant's name, statuses, history entries): Basic Latin and Latin-1
// (with "·"), Latin Extended-A (ç ğ ı İ ö ş ü and their capitals), general punctuation (dashes,
// "…") and the replacement character.
constexpr ImWchar TEXT_GLYPH_RANGES[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0xFFFD, 0xFFFD, 0};
// For the panel's own labels and figures: printable ASCII, the Turkish letters and "·". A quarter
// of the glyphs, so those four sizes cost little to rasterise and to upload before the first
// frame. Without the replacement character (U+FFFD) their look-up tables span a few hundred code
// points instead of 65,534: 1.5 MB less to fault in before the first frame.
constexpr ImWchar FIGURE_GLYPH_RANGES[] = {0x0020, 0x007E,  // printable ASCII
                                           0x00B7, 0x00B7,  // ·
                                           0x00C7, 0x00C7,  // Ç
                                           0x00D6, 0x00D6,  // Ö
                                           0x00DC, 0x00DC,  // Ü
                                           0x00E7, 0x00E7,  // ç
                                           0x00F6, 0x00F6,  // ö
                                           0x00FC, 0x00FC,  // ü
                                           0x011E, 0x011F,  // Ğ ğ
                                           0x0130, 0x0131,  // İ ı
                                           0x015E, 0x015F,  // Ş ş
                                           0};

ImFont* add_size(ImFontAtlas& atlas, float size, float density, const ImWchar* ranges) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.PixelSnapH = false;
  // The atlas only reads the bytes, but its interface takes a mutable pointer.
  void* data = const_cast<unsigned char*>(EMBEDDED_UI_FONT);
  return atlas.AddFontFromMemoryTTF(data, static_cast<int>(EMBEDDED_UI_FONT_SIZE), size * density, &config, ranges);
}

// Glyphs rasterised at `density` pixels per unit keep their pixels; their metrics go back to units,
// so the panel lays text out in units and a frame buffer with that density shows every pixel.
void to_units(ImFont& font, float density) {
  const float k = 1.0f / density;
  for (ImFontGlyph& g : font.Glyphs) {
    g.AdvanceX *= k;
    g.X0 *= k;
    g.Y0 *= k;
    g.X1 *= k;
    g.Y1 *= k;
  }
  font.FontSize *= k;
  font.Ascent *= k;
  font.Descent *= k;
  font.BuildLookupTable();
}

}  // namespace

float font_density(float content_scale) { return std::clamp(content_scale, 1.0f, MAX_FONT_DENSITY); }

PanelFonts load_panel_fonts(ImFontAtlas& atlas, float density) {
  density = font_density(density);
  // The texture only as tall as its glyphs: a third less to upload before the first frame.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  PanelFonts fonts;
  fonts.status = add_size(atlas, theme::STATUS_SIZE, density, TEXT_GLYPH_RANGES);
  fonts.title = add_size(atlas, theme::TITLE_SIZE, density, TEXT_GLYPH_RANGES);
  fonts.title_with_logo = add_size(atlas, theme::TITLE_WITH_LOGO_SIZE, density, TEXT_GLYPH_RANGES);
  fonts.card_value = add_size(atlas, theme::CARD_VALUE_SIZE, density, FIGURE_GLYPH_RANGES);
  fonts.percent = add_size(atlas, theme::PERCENT_SIZE, density, FIGURE_GLYPH_RANGES);
  fonts.progress_label = add_size(atlas, theme::PROGRESS_LABEL_SIZE, density, FIGURE_GLYPH_RANGES);
  fonts.transfer = add_size(atlas, theme::TRANSFER_SIZE, density, FIGURE_GLYPH_RANGES);
  fonts.small = add_size(atlas, theme::SMALL_SIZE, density, TEXT_GLYPH_RANGES);
  fonts.density = density;
  if (density == 1.0f) return fonts;
  atlas.Build();
  for (ImFont* font : atlas.Fonts) to_units(*font, density);
  return fonts;
}

}  // namespace launcher
