#include "common/text.h"

#include <gtest/gtest.h>

#include "common/size_format.h"

namespace launcher {
namespace {

TEST(Utf8, CountsAndCutsInScalarValues) {
  struct Case {
    std::string text;
    std::size_t length;
    std::size_t cut;
    std::string prefix;
  };
  const Case cases[] = {
      {"abc", 3, 2, "ab"},
      {"çşğı", 4, 2, "çş"},     // two-byte letters are never split
      {"a€b", 3, 2, "a€"},      // three bytes
      {"x😀y", 3, 2, "x😀"},      // four bytes
      {"kısa", 4, 10, "kısa"},  // shorter than the cut
      {"", 0, 5, ""},
      {"a\xFF"
       "b",
       3, 2, "a\xFF"},  // a stray byte counts as one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_length(c.text), c.length) << c.text;
    EXPECT_EQ(utf8_prefix(c.text, c.cut), c.prefix) << c.text;
  }
}

TEST(Utf8, ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("Güncelleme · ş"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
  // Long ASCII runs are read in words: a bad or cut sequence anywhere around a word's edge counts.
  for (std::size_t at = 0; at <= 17; ++at) {
    const std::string run(at, 'a');
    EXPECT_TRUE(is_valid_utf8(run + "\xC5\x9F" + run)) << at;
    EXPECT_FALSE(is_valid_utf8(run + "\xFF" + run)) << at;
    EXPECT_FALSE(is_valid_utf8(run + "\xE2\x82")) << at;
  }
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated sequence is one replacement, not one per byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "x"),
            "\xEF\xBF\xBD"
            "x");
}

TEST(Text, TrimAndAsciiCase) {
  EXPECT_EQ(trim("  \t data.zip \r\n"), "data.zip");
  EXPECT_EQ(trim("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break and em spaces are white space too
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(ascii_lower("TeSSaLY_İ"), "tessaly_İ");
  EXPECT_TRUE(ascii_iequals("TESSALY", "tessaly"));
  EXPECT_FALSE(ascii_iequals("tessaly", "tessal"));
  EXPECT_TRUE(ascii_istarts_with("TR_tr.UTF-8", "tr"));
  EXPECT_EQ(replace_all("a.b.c", ".", ","), "a,b,c");
}

TEST(SizeFormat, StepsOf1024WithTheSeparator) {
  struct Case {
    int64_t bytes;
    const char* separator;
    const char* text;
  };
  const Case cases[] = {
      {0, ".", "0 B"},
      {1023, ".", "1023 B"},
      {1536, ".", "2 KB"},
      {1048575, ".", "1024 KB"},
      {1572864, ".", "1.5 MB"},
      {1572864, ",", "1,5 MB"},
      {1073741824, ",", "1,00 GB"},
      {5 * 1073741824LL / 2, ".", "2.50 GB"},
      {-5, ".", "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes, c.separator), c.text) << c.bytes;
}

}  // namespace
}  // namespace launcher
