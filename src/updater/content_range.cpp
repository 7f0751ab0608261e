/*
 * Reads length and range headers into optional numbers, so malformed text becomes an absent value
 * instead of an error. Both header parsers use one strict decimal reader, then as_length() for the
 * upper bound.
 */
#include <charconv>

#include "common/text.h"
#include "updater/byte_counts.h"
#include "updater/download.h"
#include "updater/number_text.h"

namespace launcher {

namespace updater_detail {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both overflow and leftover characters refuse the whole text, so "12x" is not read as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace updater_detail

namespace {

// "*" means not given; so does a number above the signed 64-bit range.
std::optional<uint64_t> range_number(std::string_view text) {
  text = trim(text);
  if (text == "*") return std::nullopt;
  const auto length = as_length(updater_detail::parse_unsigned_decimal(text));
  if (!length) return std::nullopt;
  return static_cast<uint64_t>(*length);
}

}  // namespace

std::optional<int64_t> parse_content_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return as_length(updater_detail::parse_unsigned_decimal(*value));
}

ContentRange parse_content_range(std::optional<std::string_view> value) {
  if (!value) return {};
  std::string_view text = trim(*value);
  if (text.starts_with("bytes")) text = trim(text.substr(5));
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return {};
  ContentRange range;
  range.complete_length = range_number(text.substr(slash + 1));
  const std::string_view span = text.substr(0, slash);
  range.start = range_number(span.substr(0, span.find('-')));
  return range;
}

}  // namespace launcher
