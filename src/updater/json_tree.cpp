#include "updater/json_tree.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace launcher::updater_detail {

namespace {

// A character iterator that tells the reader how far the parser has read, so every value can
// be given its place in the text.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** shared) : p_(p), shared_(shared) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (shared_ != nullptr) *shared_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char** shared_ = nullptr;
};

class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(std::string_view text, const char** read_to) : text_(text), read_to_(read_to) {}

  bool null() { return value(JsonNode{}); }
  bool boolean(bool b) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = b;
    return value(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JsonNode n;
    n.kind = v < 0 ? JsonNode::Kind::Integer : JsonNode::Kind::Unsigned;
    n.integer = v;
    n.unsigned_ = v < 0 ? 0 : static_cast<uint64_t>(v);
    return value(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_ = v;
    return value(std::move(n));
  }
  bool number_float(json::number_float_t, const std::string& written) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.text = written;
    return value(std::move(n));
  }
  bool string(std::string& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(s);
    return value(std::move(n));
  }
  bool binary(json::binary_t&) { return value(JsonNode{}); }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool key(std::string& k) {
    keys_.push_back(std::move(k));
    key_ends_.push_back(offset());
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = syntax_error_text(ex.what());
    return false;
  }

  std::optional<std::string>& error() { return error_; }
  std::optional<JsonNode>& root() { return root_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*read_to_ - text_.data()); }

  bool open(JsonNode::Kind kind) {
    if (open_.size() >= JSON_DEPTH_LIMIT) {
      error_ = "recursion limit exceeded" + position_text(text_, offset());
      return false;
    }
    JsonNode n;
    n.kind = kind;
    open_.push_back(std::move(n));
    return true;
  }

  bool close() {
    JsonNode n = std::move(open_.back());
    open_.pop_back();
    return value(std::move(n));
  }

  bool value(JsonNode n) {
    n.end = offset();
    if (open_.empty()) {
      root_ = std::move(n);
      return true;
    }
    JsonNode& parent = open_.back();
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.push_back(JsonMember{std::move(keys_.back()), key_ends_.back(), std::move(n)});
      keys_.pop_back();
      key_ends_.pop_back();
    }
    return true;
  }

  // nlohmann writes "[json.exception.parse_error.101] parse error at line 1, column 5: problem";
  // the launcher's form is "problem at line 1 column 5".
  static std::string syntax_error_text(std::string_view what) {
    if (const auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    constexpr std::string_view AT = "parse error at line ";
    if (what.starts_with(AT)) {
      const auto comma = what.find(", column ");
      const auto colon = what.find(": ", AT.size());
      if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
        const std::string_view line = what.substr(AT.size(), comma - AT.size());
        const std::string_view column = what.substr(comma + 9, colon - comma - 9);
        return fmt::format("{} at line {} column {}", what.substr(colon + 2), line, column);
      }
    }
    return std::string(what);
  }

  std::string_view text_;
  const char** read_to_;
  std::vector<JsonNode> open_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> key_ends_;
  std::optional<JsonNode> root_;
  std::optional<std::string> error_;
};

}  // namespace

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

Result<JsonNode, std::string> read_json_tree(std::string_view text) {
  const char* read_to = text.data();
  TreeBuilder builder(text, &read_to);
  const bool ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &read_to),
                                            TrackingIterator(text.data() + text.size(), &read_to), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok || !builder.root()) {
    return unexpected(builder.error().value_or("invalid document" + position_text(text, read_to - text.data())));
  }
  return std::move(*builder.root());
}

}  // namespace launcher::updater_detail
