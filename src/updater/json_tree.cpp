/*
 * Reads JSON text front to back at the caller's pace, checking the syntax as it goes and building
 * no tree. A cursor, `pos_`, moves over `text_`, and the `open_` stack holds one flag byte for
 * each array or object entered but not yet closed. The caller peeks at the kind of the next value,
 * then calls the matching read; for a container it calls the begin method and then the next method
 * until that returns false. Numbers and plain strings come back as views into the text, so they
 * last no longer than it does.
 */
#include "updater/json_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace launcher::updater_detail {

namespace {

// Bits of an `open_` entry. The empty bit stays set until the first next call, which is how a
// first element is told from one that needs a comma before it.
constexpr uint8_t OPEN_EMPTY = 1;
constexpr uint8_t OPEN_OBJECT = 2;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether none of eight bytes ends the plain part of a string: no quote, backslash, control
// character or byte of a longer UTF-8 sequence among them.
bool plain_eight(const char* at) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, at, sizeof w);
  // The subtraction borrows into a byte's top bit when the byte is below n, and `~x` drops bytes
  // whose top bit was already set. A quote XORs to 0x00, and 0x00 - 1 gives 0xFF, so 0x80 remains.
  // A borrow can also mark a higher byte wrongly, but only above a real hit, so the test against
  // zero is exact.
  const auto below = [&](uint64_t x, uint64_t n) { return (x - ONES * n) & ~x & HIGHS; };  // a byte of x < n
  const uint64_t quote = w ^ (ONES * '"');
  const uint64_t backslash = w ^ (ONES * '\\');
  return (below(quote, 1) | below(backslash, 1) | below(w, 0x20) | (w & HIGHS)) == 0;
}

// The caller passes no surrogates and nothing above 0x10FFFF. For example, 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void JsonReader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Judges by the first character alone and consumes only the space before it: `nope` peeks as Null
// and is refused once read_null() compares the whole word.
JsonToken JsonReader::peek() {
  skip_space();
  if (pos_ >= text_.size()) syntax_error("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n':
      return JsonToken::Null;
    case 't':
    case 'f':
      return JsonToken::Bool;
    case '"':
      return JsonToken::String;
    case '[':
      return JsonToken::Array;
    case '{':
      return JsonToken::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return JsonToken::Number;
      syntax_error("expected value");
  }
}

void JsonReader::expect_word(std::string_view word) {
  // substr() stops at the end of the text, so a word cut short compares unequal instead of being
  // read past the end.
  if (text_.substr(pos_, word.size()) != word) syntax_error("expected value");
  pos_ += word.size();
}

void JsonReader::read_null() {
  skip_space();
  expect_word("null");
}

bool JsonReader::read_bool() {
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    expect_word("true");
    return true;
  }
  expect_word("false");
  return false;
}

JsonNumber JsonReader::read_number() {
  skip_space();
  const std::size_t start = pos_;
  // At least one digit is required, which refuses `-`, `1.` and `1e`.
  const auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == from) syntax_error("invalid number");
  };
  const bool negative = pos_ < text_.size() && text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;  // a leading zero stands alone; a digit after it is left for the caller to refuse
  } else {
    digits();
  }
  const std::size_t integer_end = pos_;
  bool fraction = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    digits();
    fraction = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    digits();
    fraction = true;
  }
  JsonNumber number;
  number.written = text_.substr(start, pos_ - start);
  number.kind = JsonNumber::Kind::Float;
  // A value beyond the range of a double is no number JSON readers agree on.
  const auto finite = [&] {
    // strtod needs a terminated string, which a view into the text is not. `1e400` becomes
    // infinite and is refused; a value too small for a double comes out finite and passes.
    const std::string written(number.written);
    if (!std::isfinite(std::strtod(written.c_str(), nullptr))) syntax_error("number out of range");
    return number;
  };
  if (fraction) return finite();
  uint64_t magnitude = 0;
  for (std::size_t i = start + (negative ? 1 : 0); i < integer_end; ++i) {
    const auto digit = static_cast<uint64_t>(text_[i] - '0');
    // Tested before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 just fits UINT64_MAX, while a 6 makes the number a Float.
    if (magnitude > (UINT64_MAX - digit) / 10) return finite();  // beyond 64 bits: a floating-point value
    magnitude = magnitude * 10 + digit;
  }
  // `-0` is reported as Unsigned zero.
  if (!negative || magnitude == 0) {
    number.kind = JsonNumber::Kind::Unsigned;
    number.unsigned_ = magnitude;
  } else if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
    number.kind = JsonNumber::Kind::Integer;
    // Unsigned negation wraps, so a magnitude of 9223372036854775808 becomes INT64_MIN without
    // signed overflow. Anything more negative keeps the Float kind set above.
    number.integer = static_cast<int64_t>(0 - magnitude);
  }
  return number;
}

// The result points into the text when the string has no escapes or non-ASCII bytes, and into
// `scratch` otherwise. The caller must therefore use or copy it before passing the same `scratch`
// again.
std::string_view JsonReader::read_string(std::string& scratch) {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '"') syntax_error("expected a string");
  const std::size_t start = ++pos_;
  // Most strings of a list are plain ASCII: they are handed out as they stand, and passed over
  // eight bytes at a time.
  while (pos_ + 8 <= text_.size() && plain_eight(text_.data() + pos_)) pos_ += 8;
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    // The length is taken before the increment, which then steps over the closing quote.
    if (c == '"') return text_.substr(start, pos_++ - start);
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++pos_;
  }
  // The plain part already passed over is copied once, and decoding carries on from the byte that
  // ended it.
  scratch.assign(text_.substr(start, pos_ - start));
  for (;;) {
    if (pos_ >= text_.size()) syntax_error("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return scratch;
    }
    if (c < 0x20) syntax_error("control character in a string");
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text_, pos_);
      if (length == 0) syntax_error("invalid UTF-8 in a string");
      scratch.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    if (c != '\\') {
      scratch.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= text_.size()) syntax_error("EOF while parsing a string");
    const char escape = text_[pos_ + 1];
    pos_ += 2;
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        scratch.push_back(escape);
        continue;
      case 'b':
        scratch.push_back('\b');
        continue;
      case 'f':
        scratch.push_back('\f');
        continue;
      case 'n':
        scratch.push_back('\n');
        continue;
      case 'r':
        scratch.push_back('\r');
        continue;
      case 't':
        scratch.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        // Back onto the character after the backslash, so the error is raised with `pos_` at the
        // offending one.
        pos_ -= 1;
        syntax_error("invalid escape");
    }
    const auto hex4 = [&]() -> uint32_t {
      if (pos_ + 4 > text_.size()) syntax_error("invalid unicode escape");
      uint32_t value = 0;
      for (int k = 0; k < 4; ++k) {
        const int digit = hex_digit_value(text_[pos_ + static_cast<std::size_t>(k)]);
        if (digit < 0) syntax_error("invalid unicode escape");
        value = value << 4 | static_cast<uint32_t>(digit);
      }
      pos_ += 4;
      return value;
    };
    uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) syntax_error("lone trailing surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") syntax_error("unpaired surrogate");
      pos_ += 2;
      const uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) syntax_error("unpaired surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch, cp);
  }
}

void JsonReader::open() {
  // Checked before the caller pushes its entry, so at most JSON_DEPTH_LIMIT containers are open at
  // once.
  if (open_.size() >= JSON_DEPTH_LIMIT) fail("recursion limit exceeded");
}

void JsonReader::close() { open_.pop_back(); }

void JsonReader::begin_array() {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '[') syntax_error("expected an array");
  open();
  ++pos_;
  open_.push_back(OPEN_EMPTY);
}

// True leaves the cursor before an item, which the caller must read or skip before calling again;
// false means the array is closed and its entry popped. In `[1,]` the comma returns true, and
// reading the item then fails on the bracket.
bool JsonReader::next_item() {
  skip_space();
  if (pos_ >= text_.size()) syntax_error("EOF while parsing a list");
  const char c = text_[pos_];
  uint8_t& state = open_.back();
  if (state & OPEN_EMPTY) {
    state = static_cast<uint8_t>(state & ~OPEN_EMPTY);
    if (c != ']') return true;
  } else if (c == ',') {
    ++pos_;
    return true;
  } else if (c != ']') {
    syntax_error("expected `,` or `]`");
  }
  ++pos_;
  close();
  return false;
}

void JsonReader::begin_object() {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '{') syntax_error("expected an object");
  open();
  ++pos_;
  open_.push_back(OPEN_EMPTY | OPEN_OBJECT);
}

bool JsonReader::next_member(std::string_view& key, std::string& scratch) {
  skip_space();
  if (pos_ >= text_.size()) syntax_error("EOF while parsing an object");
  const char c = text_[pos_];
  uint8_t& state = open_.back();
  if (state & OPEN_EMPTY) {
    state = static_cast<uint8_t>(state & ~OPEN_EMPTY);
    if (c == '}') {
      ++pos_;
      close();
      return false;
    }
  } else if (c == ',') {
    ++pos_;
  } else if (c == '}') {
    ++pos_;
    close();
    return false;
  } else {
    syntax_error("expected `,` or `}`");
  }
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '"') syntax_error("key must be a string");
  // The key may lie in `scratch`, so reading the value with the same buffer can overwrite it.
  key = read_string(scratch);
  key_end_ = pos_;
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != ':') syntax_error("expected `:`");
  ++pos_;
  return true;
}

// Loops instead of recursing, so nesting costs `open_` entries and not call stack. Skipped values
// are still checked in full.
void JsonReader::skip_value() {
  std::string scratch;
  std::string_view key;
  // Containers the caller already has open lie below this depth and are left alone. A scalar opens
  // nothing, so the loop ends after one pass.
  const std::size_t base = open_.size();
  do {
    switch (peek()) {
      case JsonToken::Null:
        read_null();
        break;
      case JsonToken::Bool:
        read_bool();
        break;
      case JsonToken::Number:
        read_number();
        break;
      case JsonToken::String:
        read_string(scratch);
        break;
      case JsonToken::Array:
        begin_array();
        break;
      case JsonToken::Object:
        begin_object();
        break;
    }
    // On to the next value inside what is open, closing what has ended.
    while (open_.size() > base) {
      // In `[[1],2]`, once 1 is read the inner array reports its end, and the next turn asks the
      // outer one, which moves on to 2.
      const bool more = (open_.back() & OPEN_OBJECT) ? next_member(key, scratch) : next_item();
      if (more) break;
    }
  } while (open_.size() > base);
}

void JsonReader::finish() {
  skip_space();
  if (pos_ < text_.size()) syntax_error("trailing characters");
}

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

}  // namespace launcher::updater_detail
