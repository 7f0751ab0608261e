/*
 * Checks the two text stages on the same raw inputs: scrub_secrets masks secrets and keeps the
 * rest readable, while normalize_text also folds paths, quoted strings, numbers and white space
 * into fixed marks. One table drives both, so a row shows what the second stage adds to the first.
 * Two further tests cover the order of cutting and scrubbing, and input that is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "telemetry/telemetry.h"

namespace launcher {
namespace {

struct ScrubCase {
  const char* name;
  std::string input;
  std::string scrubbed;
  std::string normalized;
};

// Counts pieces, not bytes: repeat("ğ", 130) is 130 characters but 260 bytes, which shows that the
// length limits below count characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Scrubbing, BothStagesGiveTheExpectedTexts) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  // One character short of 32: scrubbing leaves this word alone, while normalizing still turns it
  // into <hex>.
  const std::string hex31 = hex32.substr(1);
  const std::string letters130 = repeat("ğ", 130);  // a word character, nothing to replace
  const std::string text2500 = repeat("ş", 2500);
  // Some rows pin down surprising matches. In "ab12ç" the ç is a word character, so no word ends
  // after 12 and just the digits become #. "deadbeef" has no digit and stays. In the url row the
  // match starts at "p:", as a drive path would, which leaves "htt<path>".
  const ScrubCase cases[] = {
      {"empty", "", "", ""},
      {"unix path and number", "Dosya indirilemedi: /Users/oyuncu/Oyun/x.dat (3. deneme)",
       "Dosya indirilemedi: /Users/oyuncu/Oyun/x.dat (3. deneme)", "Dosya indirilemedi: <path> (#. deneme)"},
      {"quoted string and drive path", "HTTP 503 for 'veri.dat' at C:\\Oyun\\art.dat",
       "HTTP 503 for 'veri.dat' at C:\\Oyun\\art.dat", "HTTP # for <s> at <path>"},
      {"double quotes", "bad \"a b\" here", "bad \"a b\" here", "bad <s> here"},
      {"hexadecimal words", "id 0x1F2e and cafe12 and deadbeef and 12ab and 123",
       "id 0x1F2e and cafe12 and deadbeef and 12ab and 123", "id <hex> and <hex> and deadbeef and <hex> and #"},
      {"no boundary before a Turkish letter", "ab12ç", "ab12ç", "ab#ç"},
      {"boundary before a space", "ab12 ç", "ab12 ç", "<hex> ç"},
      {"guid", "kimlik 123e4567-e89b-12d3-a456-426614174000 yok", "kimlik 123e4567-e89b-12d3-a456-426614174000 yok",
       "kimlik <guid> yok"},
      {"short hexadecimal", "Hata kodu 0x1F", "Hata kodu 0x1F", "Hata kodu <hex>"},
      {"relative paths stay", "./x/y.txt a/b/c", "./x/y.txt a/b/c", "./x/y.txt a/b/c"},
      {"one segment stays", "/tek", "/tek", "/tek"},
      {"url", "see http://example.com/a/b", "see http://example.com/a/b", "see htt<path>"},
      {"white space runs", "a \t  b   ", "a \t  b   ", "a b"},
      {"unicode digits", "deneme ٣ kez", "deneme ٣ kez", "deneme # kez"},
      {"password with quoted value", "password = \"a b\" ; next", "password = *** ; next", "password = *** ; next"},
      {"key word keeps its case", "PWD:abc,rest", "PWD:***,rest", "PWD:***,rest"},
      {"value ends at ampersand", "x?api_key=k1&token=t2|z", "x?api_key=***&token=***|z", "x?api_key=***&token=***|z"},
      {"bearer then authorization", "Authorization: Bearer abc.DEF-123_~+/=", "Authorization: *** ***",
       "Authorization: *** ***"},
      {"bearer alone", "header bearer tok.en here", "header Bearer *** here", "header Bearer *** here"},
      {"long hexadecimal word", "key " + hex32 + " end", "key <hex> end", "key <hex> end"},
      {"31 hexadecimal characters", "key " + hex31 + " end", "key " + hex31 + " end", "key <hex> end"},
      {"130 characters cut to 120", letters130, letters130, repeat("ğ", 120)},
      {"2500 characters cut to 2000", text2500, repeat("ş", 2000) + "...", repeat("ş", 120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_secrets(c.input), c.scrubbed);
    EXPECT_EQ(normalize_text(c.input), c.normalized);
  }
}

TEST(Scrubbing, NormalizingCutsLongInputBeforeScrubbing) {
  // A secret past the 300th character is cut away before any pattern sees it.
  const std::string text = repeat("a ", 150) + "password=hunter2";
  // The 150 pairs fill exactly 300 characters, so "password=" starts at the 301st.
  const std::string normalized = normalize_text(text);
  EXPECT_EQ(normalized.find("hunter2"), std::string::npos);
  EXPECT_LE(utf8_length(normalized), 120u);
}

TEST(Scrubbing, IllFormedInputIsRepairedNotPassedThrough) {
  // The byte 0xff cannot occur in UTF-8. Once repaired it still belongs to the value, so it is
  // masked together with abc, and the space ends the value.
  const std::string text = std::string("token=abc\xff") + " rest";
  const std::string scrubbed = scrub_secrets(text);
  EXPECT_TRUE(is_valid_utf8(scrubbed));
  EXPECT_EQ(scrubbed, "token=*** rest");
}

}  // namespace
}  // namespace launcher
