#include "updater_ui/panel_fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/size_format.h"
#include "updater_ui/panel.h"
#include "updater_ui/panel_layout.h"
#include "updater_ui/transfer_figures.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t MB = 1048576;

// The characters of `text` the font has no glyph of, as code points.
std::vector<unsigned> missing_glyphs(const ImFont& font, const std::string& text) {
  std::vector<unsigned> missing;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    unsigned c = 0;
    at += ImTextCharFromUtf8(&c, at, end);
    if (font.FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) missing.push_back(c);
  }
  return missing;
}

class PanelFontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fonts_ = load_panel_fonts(atlas_);
    ASSERT_TRUE(atlas_.Build());
  }
  ImFontAtlas atlas_;
  PanelFonts fonts_;
};

// The figure sizes hold only the glyphs of the panel's own texts: every text the panel writes in
// one of them, in every form its figures take, with either decimal separator.
TEST_F(PanelFontsTest, FigureSizesHoldEveryGlyphOfThePanelsOwnTexts) {
  std::vector<std::string> figures = {PROGRESS_LABEL, "0 / 0", "1234 / 98765"};
  for (const char* separator : {",", "."}) {
    for (double fraction : {0.0, 0.425, 1.0}) figures.push_back(percent_text(fraction, separator));
    CounterValues downloading;
    downloading.downloaded_bytes = 150 * MB;
    downloading.total_download_bytes = 2300 * MB;
    for (double speed : {0.0, 512.0 * 1024, 12.5 * MB}) figures.push_back(transfer_line(downloading, speed, separator));
    CounterValues unpacking = downloading;
    unpacking.downloaded_bytes = unpacking.total_download_bytes;
    unpacking.total_extract_bytes = 10 * MB;
    figures.push_back(transfer_line(unpacking, 0, separator));
    for (int64_t bytes : {int64_t{12}, int64_t{4000}, int64_t{3 * MB}, int64_t{5000 * MB}})
      figures.push_back(format_size(bytes, separator));
  }
  for (double seconds : {5.0, 125.0, 7300.0}) figures.push_back(remaining_time_text(seconds));
  for (auto elapsed : {0s, 59s, 3725s}) figures.push_back(elapsed_text(elapsed));

  for (ImFont* font : {fonts_.card_value, fonts_.percent, fonts_.progress_label, fonts_.transfer}) {
    for (const std::string& text : figures) {
      EXPECT_EQ(missing_glyphs(*font, text), std::vector<unsigned>()) << text << " at " << font->FontSize;
    }
  }
}

// Text from outside (the tenant's name, statuses, history entries) keeps the whole Latin set.
TEST_F(PanelFontsTest, TextSizesHoldLatinBeyondTurkish) {
  const std::string text = "Güncelleme başarısız — café «déjà» ½ …";
  for (ImFont* font : {fonts_.title, fonts_.title_with_logo, fonts_.status, fonts_.small}) {
    EXPECT_EQ(missing_glyphs(*font, text), std::vector<unsigned>()) << font->FontSize;
  }
}

}  // namespace
}  // namespace launcher
