/*
 * Runs parse_color() over one table of texts, each with the colour it must give or nothing when
 * the text is to be refused. Failures print the text in quotes, so blanks at its ends stay
 * visible.
 */
#include "branding/color.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// An empty expected value means that the text must be refused.
struct ColorCase {
  const char* text;
  std::optional<Rgb> expected;
};

TEST(ParseColor, AcceptsEachFormAndRejectsEverythingElse) {
  // In the short form each digit is doubled: "#0f8" stands for 00, ff, 88, which is 0, 255, 136.
  // Eight digits carry alpha in front, so "#80FF0000" is plain red. White space is fine around the
  // text and around a number, but not inside one.
  const ColorCase cases[] = {
      // hexadecimal forms
      {"#FFF", Rgb{255, 255, 255}},
      {"#1a2B3c", Rgb{26, 43, 60}},
      {"#80FF0000", Rgb{255, 0, 0}},  // alpha first, ignored
      {"#0f8", Rgb{0, 255, 136}},
      {"  #000000\t", Rgb{0, 0, 0}},
      {"#12345", std::nullopt},
      {"#1234", std::nullopt},
      {"#", std::nullopt},
      {"#GGG", std::nullopt},
      {"#12 345", std::nullopt},
      {"#+12345", std::nullopt},
      {"123456", std::nullopt},
      // functional forms
      {"RGB( 10 , 20 ,30 )", Rgb{10, 20, 30}},
      {"rgba(10,20,30,0.5)", Rgb{10, 20, 30}},
      {"rgba(10,20,30)", Rgb{10, 20, 30}},
      {"rgb(10,20,30,anything)", Rgb{10, 20, 30}},  // parts after the third are not checked
      {"rgb(+1,+02,255)", Rgb{1, 2, 255}},
      {" rgb(0,0,0) ", Rgb{0, 0, 0}},
      {"rgb(10,20)", std::nullopt},
      {"rgb(10,20,300)", std::nullopt},
      {"rgb(10,20,256)", std::nullopt},
      {"rgb(-1,20,30)", std::nullopt},
      {"rgb(+,20,30)", std::nullopt},
      {"rgb(10,,30)", std::nullopt},
      {"rgb(1.5,20,30)", std::nullopt},
      {"rgb(10%,20,30)", std::nullopt},
      {"rgb(10 20,30,40)", std::nullopt},
      {"rgb(99999999999999999999,0,0)", std::nullopt},
      {"rgb(10,20,30", std::nullopt},
      {"rgb 10,20,30)", std::nullopt},
      {"hsl(10,20,30)", std::nullopt},
      {"rgb()", std::nullopt},
      // names and nothing
      {"red", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_color(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace launcher
