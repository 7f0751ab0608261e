#pragma once
// A JSON document read into a tree that keeps what the typed file-list reader needs and
// nlohmann::json drops: repeated member names, the exact number type and where each value ends.
// Private to the updater.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace launcher::updater_detail {

struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;              // Kind::Integer (negative numbers)
  uint64_t unsigned_ = 0;           // Kind::Unsigned (non-negative numbers)
  std::string text;                 // Kind::String, and the written form of a Kind::Float
  std::vector<JsonNode> items;      // Kind::Array
  std::vector<JsonMember> members;  // Kind::Object, in document order, repeats kept
  std::size_t end = 0;              // offset just after the value
};

struct JsonMember {
  std::string key;
  std::size_t key_end = 0;  // offset just after the key
  JsonNode value;
};

inline constexpr std::size_t JSON_DEPTH_LIMIT = 128;

// Strict reading: one value, white space around it, nothing else. The error text names the
// problem, then the line and column.
Result<JsonNode, std::string> read_json_tree(std::string_view text);

// " at line {l} column {c}" for an offset into text.
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace launcher::updater_detail
