#pragma once
// Text helpers. All text is UTF-8; lengths and cuts are in Unicode scalar values and never split
// a sequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The byte length of the well-formed UTF-8 sequence that starts at text[i] (1 for ASCII), or 0 when
// the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
// The value of a hex digit of either case, or -1 for any other character.
int hex_digit_value(char c);
// Decodes with every ill-formed sequence replaced by U+FFFD (maximal subparts, as the Unicode
// standard recommends).
std::string utf8_lossy(std::string_view bytes);
// Number of Unicode scalar values. Ill-formed bytes count one each.
std::size_t utf8_length(std::string_view text);
// The first `count` scalar values of the text (the whole text when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// White space at both ends removed (Unicode White_Space characters, ASCII included).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// Replaces every occurrence of `from` (which must not be empty).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace launcher
