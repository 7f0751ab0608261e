#pragma once
// Strict JSON reading for the file list: a pull reader that hands the typed reader one value at a
// time, so a list of tens of thousands of records is read straight into jobs, without a tree of
// it. It keeps what the typed reader needs and general JSON libraries drop: repeated member names,
// the exact number type and where each value ends. Private to the updater.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::updater_detail {

inline constexpr std::size_t JSON_DEPTH_LIMIT = 128;

// Thrown by JsonReader and by the typed readers built on it; `offset` is where the problem is.
struct JsonReadError {
  std::string problem;
  std::size_t offset = 0;
};

// What a value at the cursor is, before it is read.
enum class JsonToken { Null, Bool, Number, String, Array, Object };

struct JsonNumber {
  enum class Kind { Integer, Unsigned, Float };  // Integer: negative; Float: a fraction, an exponent or beyond 64 bits

  Kind kind = Kind::Unsigned;
  int64_t integer = 0;
  uint64_t unsigned_ = 0;
  std::string_view written;  // the number as it stands in the text
};

// A cursor over one document. Every read checks the grammar of what it consumes; nesting deeper
// than JSON_DEPTH_LIMIT is refused. Errors are thrown as JsonReadError.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  JsonToken peek();  // the kind of the next value (white space before it is skipped)
  void read_null();
  bool read_bool();
  JsonNumber read_number();
  // The string's value; a view into the text when it has no escapes, else decoded into `scratch`.
  std::string_view read_string(std::string& scratch);
  std::string read_string() {
    std::string scratch;
    const std::string_view value = read_string(scratch);
    return value.data() == scratch.data() ? std::move(scratch) : std::string(value);
  }

  // Arrays: begin_array(), then next_item() before each value; false at the closing bracket.
  void begin_array();
  bool next_item();
  // Objects: begin_object(), then next_member() before each value; false at the closing brace.
  void begin_object();
  bool next_member(std::string_view& key, std::string& scratch);

  void skip_value();
  // Only white space may follow the document.
  void finish();

  std::size_t offset() const { return pos_; }
  // The same reader, with what it has open, at another place in its text.
  JsonReader moved_to(std::size_t offset) const {
    JsonReader moved = *this;
    moved.pos_ = std::min(offset, text_.size());
    return moved;
  }
  std::string_view text() const { return text_; }
  std::size_t key_end() const { return key_end_; }  // just after the key next_member() read

  [[noreturn]] void fail(std::string problem) const { throw JsonReadError{std::move(problem), pos_}; }

 private:
  [[noreturn]] void syntax_error(std::string_view what) const { fail("syntax error: " + std::string(what)); }
  void skip_space();
  void expect_word(std::string_view word);
  void open();
  void close();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  // Per open container: OPEN_OBJECT for an object, OPEN_EMPTY while no value was read in it.
  std::vector<uint8_t> open_;
};

// " at line {l} column {c}" for an offset into text.
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace launcher::updater_detail
