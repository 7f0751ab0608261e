/*
 * Turns the server's tagged text into a verdict: unreadable, up to date, or an available update
 * with its details. read_announcement() cuts each value out by plain text search, has it parsed,
 * and compares the announced version with the launcher's own. Only the version and the address are
 * required; a missing or malformed optional field does not make the answer invalid.
 */
#include "self_update/announcement.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "common/text.h"
#include "common/version_parts.h"

namespace launcher {

namespace {

constexpr std::string_view UNREADABLE_ANSWER = "güncelleme bilgisi okunamadı";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view without_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

std::optional<std::string> decoded_tag(std::string_view body, std::string_view name) {
  auto raw = read_tag(body, name);
  if (!raw) return std::nullopt;
  return std::string(trim(decode_entities(*raw)));
}

}  // namespace

// The result is a view into `text` and lives no longer than it. In "<size>42</size>" the value
// starts at 6 and the closing tag at 8, giving "42". The opening tag must match exactly, so one
// with attributes is not found.
std::optional<std::string_view> read_tag(std::string_view text, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t value_start = start + open.size();
  const std::size_t end = text.find(close, value_start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(value_start, end - value_start);
}

std::string decode_entities(std::string_view text) {
  std::string out(text);
  // The order keeps text from being decoded twice: "&amp;lt;" ends as "&lt;". With "&amp;"
  // replaced first, it would go on to become "<".
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"&lt;", "<"},
                                 {"&gt;", ">"},
                                 {"&quot;", "\""},
                                 {"&#39;", "'"},
                                 {"&apos;", "'"},
                                 {"&amp;", "&"}}) {
    out = replace_all(out, from, to);
  }
  return out;
}

uint64_t parse_size_text(std::string_view text) {
  const std::string_view digits = without_plus(trim(text));
  if (digits.empty()) return 0;
  uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return 0;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a next digit of 5
    // still fits, giving exactly the 64-bit maximum, while a 6 makes the whole text count as 0.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

std::optional<uint32_t> parse_crc32_hex(std::string_view text) {
  const std::string_view digits = without_plus(trim(text));
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(d);
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // "100000000" is refused, but extra leading zeros do no harm.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool parse_mandatory(std::string_view text) {
  const std::string_view value = trim(text);
  return ascii_iequals(value, "true") || value == "1";
}

bool is_newer_version(const std::vector<uint32_t>& server, const std::vector<uint32_t>& own) {
  const std::size_t length = std::max(server.size(), own.size());
  for (std::size_t i = 0; i < length; ++i) {
    // The first differing position decides: {1, 10} is newer than {1, 9}, while {1, 2} and {1, 2,
    // 0} are equal, so neither is newer.
    const uint32_t a = i < server.size() ? server[i] : 0;
    const uint32_t b = i < own.size() ? own[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

SelfUpdateCheck read_announcement(std::string_view body) {
  auto version = decoded_tag(body, "version");
  auto url = decoded_tag(body, "url");
  if (!version || !url || url->empty()) return {SelfUpdateCheck::Invalid{std::string(UNREADABLE_ANSWER)}};

  LauncherUpdateInfo info;
  info.version_text = *version;
  info.version_parts = parse_version_parts(info.version_text);
  info.url = *url;
  // Size and the mandatory flag are read raw because their parsers trim for themselves; entities
  // in them are not decoded.
  if (auto size = read_tag(body, "size")) info.size = parse_size_text(*size);
  if (auto crc = decoded_tag(body, "crc32")) info.crc32 = parse_crc32_hex(*crc);
  if (auto mandatory = read_tag(body, "mandatory")) info.mandatory = parse_mandatory(*mandatory);
  info.signature = decoded_tag(body, "signature");

  // An equal or older announced version counts as up to date, so the server cannot offer a
  // downgrade this way.
  if (!is_newer_version(info.version_parts, parse_version_parts(LAUNCHER_VERSION)))
    return {SelfUpdateCheck::UpToDate{}};
  return {SelfUpdateCheck::Available{std::move(info)}};
}

std::string launcher_version_text() {
  std::vector<uint32_t> parts = parse_version_parts(LAUNCHER_VERSION);
  parts.resize(4, 0);
  return fmt::format("{}", fmt::join(parts, "."));
}

}  // namespace launcher
