/*
 * Prepares the header title in three independent steps: upper-casing, splitting into characters
 * and giving each character a colour. Upper-casing goes from UTF-8 to UTF-16, through ICU's case
 * mapping and back, and returns the text unchanged when a conversion fails. Colours are matched to
 * characters by index, so the count must come from the split text, not from its bytes.
 */
#include "updater_ui/title_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace launcher {

std::string upper_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  // With no buffer the call just measures, and reports an overflow in status. ICU functions do
  // nothing when status already holds a failure, so it is reset before each real call. Ill-formed
  // bytes become U+FFFD instead of failing the conversion.
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  std::u16string utf16(static_cast<std::size_t>(utf16_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  // Upper-casing can lengthen the text ("ß" to "SS"); ask for the size first.
  status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale; a null one would take the system's, where Turkish turns
  // "i" into "İ".
  const int32_t upper_length = u_strToUpper(nullptr, 0, utf16.data(), utf16_length, "", &status);
  std::u16string upper(static_cast<std::size_t>(upper_length), u'\0');
  status = U_ZERO_ERROR;
  u_strToUpper(upper.data(), upper_length, utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  int32_t utf8_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8_length, upper.data(), upper_length, &status);
  std::string result(static_cast<std::size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(result.data(), utf8_length, nullptr, upper.data(), upper_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  return result;
}

std::vector<std::string> split_characters(std::string_view text) {
  std::vector<std::string> characters;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past one character, so start and i bound its original bytes, which are copied
    // unchanged.
    U8_NEXT(bytes, i, length, c);
    (void)c;  // ill-formed bytes still count as one character each
    characters.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return characters;
}

std::vector<Rgb> title_colors(std::size_t count, Rgb first, Rgb last) {
  std::vector<Rgb> colors;
  colors.reserve(count);
  // At least 1, so a single character gets the first colour without a division by zero. Three
  // characters give steps = 2 and k = 0, 0.5 and 1.
  const double steps = static_cast<double>(std::max<std::size_t>(count, 2) - 1);
  auto mix = [](uint8_t a, uint8_t b, double k) {
    const double v = std::round(static_cast<double>(a) + k * (static_cast<double>(b) - static_cast<double>(a)));
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  };
  for (std::size_t i = 0; i < count; ++i) {
    const double k = std::min(1.0, static_cast<double>(i) / steps);
    colors.push_back(Rgb{mix(first.r, last.r, k), mix(first.g, last.g, k), mix(first.b, last.b, k)});
  }
  return colors;
}

}  // namespace launcher
