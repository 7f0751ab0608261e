#include "updater_ui/panel_fonts.h"

#include <imgui.h>

#include "updater_ui/embedded_font.h"
#include "updater_ui/theme.h"

namespace launcher {

namespace {

// Basic Latin and Latin-1 (with "·"), Latin Extended-A (ç ğ ı İ ö ş ü and their capitals), general
// punctuation (dashes, "…") and the replacement character.
constexpr ImWchar GLYPH_RANGES[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0xFFFD, 0xFFFD, 0};

ImFont* add_size(ImFontAtlas& atlas, float size) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.PixelSnapH = false;
  // The atlas only reads the bytes, but its interface takes a mutable pointer.
  void* data = const_cast<unsigned char*>(EMBEDDED_UI_FONT);
  return atlas.AddFontFromMemoryTTF(data, static_cast<int>(EMBEDDED_UI_FONT_SIZE), size, &config, GLYPH_RANGES);
}

}  // namespace

PanelFonts load_panel_fonts(ImFontAtlas& atlas) {
  PanelFonts fonts;
  fonts.status = add_size(atlas, theme::STATUS_SIZE);
  fonts.title = add_size(atlas, theme::TITLE_SIZE);
  fonts.title_with_logo = add_size(atlas, theme::TITLE_WITH_LOGO_SIZE);
  fonts.card_value = add_size(atlas, theme::CARD_VALUE_SIZE);
  fonts.percent = add_size(atlas, theme::PERCENT_SIZE);
  fonts.progress_label = add_size(atlas, theme::PROGRESS_LABEL_SIZE);
  fonts.transfer = add_size(atlas, theme::TRANSFER_SIZE);
  fonts.small = add_size(atlas, theme::SMALL_SIZE);
  return fonts;
}

}  // namespace launcher
