/*
 * Reads a colour written as "#" with hex digits or as "rgb(...)" or "rgba(...)", and gives nothing
 * for other forms. parse_color trims the text and picks the reader by its first character; either
 * reader refuses the whole text on one bad digit or colour component, and alpha is dropped in both
 * forms.
 */
#include "branding/color.h"

#include <array>
#include <string>
#include <vector>

#include "common/text.h"

namespace launcher {

namespace {

std::optional<Rgb> parse_hex(std::string_view digits) {
  // Every digit is checked before any arithmetic, since a negative hex_digit_value would otherwise
  // be mixed into a byte.
  for (char c : digits) {
    if (hex_digit_value(c) < 0) return std::nullopt;
  }
  const auto pair = [&](std::size_t at) {
    return static_cast<uint8_t>(hex_digit_value(digits[at]) * 16 + hex_digit_value(digits[at + 1]));
  };
  switch (digits.size()) {
    case 3:
      // Times 17 doubles a digit: "f" is 15 * 17 = 255 (ff) and "8" is 136 (88).
      return Rgb{static_cast<uint8_t>(hex_digit_value(digits[0]) * 17),
                 static_cast<uint8_t>(hex_digit_value(digits[1]) * 17),
                 static_cast<uint8_t>(hex_digit_value(digits[2]) * 17)};
    case 6:
      return Rgb{pair(0), pair(2), pair(4)};
    case 8:  // alpha comes first and is not used
      return Rgb{pair(2), pair(4), pair(6)};
    default:
      return std::nullopt;
  }
}

// A decimal 0..255 with an optional leading "+"; nothing else (no "-", fraction or percent).
std::optional<uint8_t> parse_component(std::string_view part) {
  part = trim(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits is refused before value can overflow;
    // "256" fails at its third digit.
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

std::optional<Rgb> parse_function(std::string_view text) {
  // The views below point into this string, so it has to outlive the reading of the parts.
  const std::string lower = ascii_lower(text);
  std::string_view s = lower;
  std::string_view inner;
  if (s.starts_with("rgba(")) {
    inner = s.substr(5);
  } else if (s.starts_with("rgb(")) {
    inner = s.substr(4);
  } else {
    return std::nullopt;
  }
  if (!inner.ends_with(')')) return std::nullopt;
  inner.remove_suffix(1);

  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = inner.find(',', start);
    parts.push_back(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Parts after the third are not looked at, so "rgba(1,2,3,0.5)" gives 1, 2, 3.
  if (parts.size() < 3) return std::nullopt;
  std::array<uint8_t, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto component = parse_component(parts[i]);
    if (!component) return std::nullopt;
    rgb[i] = *component;
  }
  return Rgb{rgb[0], rgb[1], rgb[2]};
}

}  // namespace

std::optional<Rgb> parse_color(std::string_view text) {
  const std::string_view s = trim(text);
  if (s.starts_with('#')) return parse_hex(s.substr(1));
  return parse_function(s);
}

}  // namespace launcher
