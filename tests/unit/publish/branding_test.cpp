/*
 * Checks how colour texts from a branding are read and when a colour draws a warning for poor
 * contrast. A text is first turned into red, green and blue, and the contrast ratio of that colour
 * against a background then decides about the warning. Backgrounds differ by place, so one colour
 * can pass on the panel and fail elsewhere.
 */
#include "publish/branding.h"

#include <gtest/gtest.h>

namespace launcher::publish {
namespace {

TEST(BrandingColours, ReadAsTheLauncherReadsThem) {
  struct Case {
    const char* text;
    std::optional<BrandColor> color;
  };
  // Three digits are doubled, so "#abc" reads as aa, bb, cc. With eight digits the first pair is
  // the alpha value and is dropped, which leaves 10, 20, 30 in hex, or 16, 32, 48. Spaces, a plus
  // sign and capitals are accepted. A part above 255, five digits or a colour name give no colour.
  const Case cases[] = {
      {"#E3E3E3", BrandColor{227, 227, 227}},
      {"#abc", BrandColor{170, 187, 204}},
      {"#80102030", BrandColor{16, 32, 48}},
      {" rgb(90, 106,+120) ", BrandColor{90, 106, 120}},
      {"RGBA(1,2,3,0.5)", BrandColor{1, 2, 3}},
      {"rgb(256,0,0)", std::nullopt},
      {"#12345", std::nullopt},
      {"red", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = launcher_color(c.text);
    // Has to hold before the values are compared, since both optionals are read below.
    ASSERT_EQ(read.has_value(), c.color.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->r, c.color->r) << c.text;
      EXPECT_EQ(read->g, c.color->g) << c.text;
      EXPECT_EQ(read->b, c.color->b) << c.text;
    }
    EXPECT_EQ(is_launcher_color(c.text), c.color.has_value()) << c.text;
  }
  // The ratio is (lighter + 0.05) / (darker + 0.05) in relative luminance: 1.05 / 0.05 is 21 for
  // white on black, and equal colours give 1.
  EXPECT_NEAR(contrast_ratio(BrandColor{0, 0, 0}, BrandColor{255, 255, 255}), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(BrandColor{7, 7, 7}, BrandColor{7, 7, 7}), 1.0, 1e-9);
}

TEST(BrandingColours, ColoursThatMakeTextHardToReadAreWarnedAbout) {
  Branding readable;
  readable.primary = "#E3E3E3";
  readable.secondary = "#8090A2";
  readable.accent = "rgb(167,139,250)";
  EXPECT_TRUE(contrast_warnings(readable).empty());
  EXPECT_TRUE(contrast_warnings(Branding{}).empty()) << "no colours given, nothing to check";

  // A dark primary hides the card values; on the darker panel the title's end still shows a
  // little, but also too little.
  Branding dark;
  dark.primary = "#2A3040";
  const auto warnings = contrast_warnings(dark);
  // One colour can be used in several places, and each failing place gets its own warning, the
  // card values before the title.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("primary colour #2A3040 gives the card values a contrast of 1."), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("card fill"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("title"), std::string::npos) << warnings[1];

  // The default accent reads on the panel but not quite on the status box: only the status line is
  // warned about.
  Branding accent;
  accent.accent = "rgb(90,106,120)";
  // This and the next check make sure that the sample fits the case: about 2.6 on the status box
  // and 3.4 on the panel, on either side of the limit of 3.
  const double ratio = contrast_ratio(*launcher_color(*accent.accent), BrandColor{31, 41, 55});
  ASSERT_LT(ratio, 3.0);
  ASSERT_GE(contrast_ratio(*launcher_color(*accent.accent), BrandColor{15, 17, 21}), 3.0);
  const auto accent_warnings = contrast_warnings(accent);
  ASSERT_EQ(accent_warnings.size(), 1u);
  EXPECT_NE(accent_warnings[0].find("status line"), std::string::npos) << accent_warnings[0];
}

}  // namespace
}  // namespace launcher::publish
