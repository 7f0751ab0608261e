/*
 * Checks the title helpers: upper-casing of UTF-8 text, splitting it into characters, and one
 * colour per character between two end colours.
 */
#include "updater_ui/title_text.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(TitleText, UpperCasesFullyWithoutLanguageRules) {
  // The dotted i becomes a plain I, not İ as Turkish rules would have it; an İ already in the text
  // stays.
  EXPECT_EQ(upper_case("güncelleme sistemi"), "GÜNCELLEME SISTEMI");
  EXPECT_EQ(upper_case("GÜNCELLEME SİSTEMİ"), "GÜNCELLEME SİSTEMİ");
  EXPECT_EQ(upper_case("ışık çağrı"), "IŞIK ÇAĞRI");
  EXPECT_EQ(upper_case("straße"), "STRASSE");  // one character becomes two
  EXPECT_EQ(upper_case(""), "");
}

TEST(TitleText, SplitsIntoCharactersNotBytes) {
  const std::vector<std::string> expected = {"Ş", "i", "·", "€"};
  EXPECT_EQ(split_characters("Şi·€"), expected);
  // The literal is split so that b is not read as another hex digit of the escape. The invalid
  // byte counts as one character.
  EXPECT_EQ(split_characters("a\xFF"
                             "b")
                .size(),
            3u);
}

TEST(TitleText, ColoursFadeFromSecondaryToPrimary) {
  // The default tenant colours over a 5-letter title.
  const auto colors = title_colors(5, DEFAULT_SECONDARY_COLOR, DEFAULT_PRIMARY_COLOR);
  ASSERT_EQ(colors.size(), 5u);
  EXPECT_EQ(colors.front(), (Rgb{128, 144, 162}));
  EXPECT_EQ(colors.back(), (Rgb{227, 227, 227}));
  // k = 0.5: 128 + 49.5 = 177.5 rounds away from zero to 178; 144 + 41.5 to 186; 162 + 32.5 to 195.
  EXPECT_EQ(colors[2], (Rgb{178, 186, 195}));

  // A single letter has no distance to fade over and takes the first colour.
  EXPECT_EQ(title_colors(1, Rgb{1, 2, 3}, Rgb{200, 200, 200}), std::vector<Rgb>{(Rgb{1, 2, 3})});
  EXPECT_TRUE(title_colors(0, Rgb{}, Rgb{}).empty());
  const auto two = title_colors(2, Rgb{0, 255, 10}, Rgb{255, 0, 10});
  EXPECT_EQ(two[0], (Rgb{0, 255, 10}));
  EXPECT_EQ(two[1], (Rgb{255, 0, 10}));
}

}  // namespace
}  // namespace launcher
