/*
 * Builds the XML text that announces a launcher and settles which version that text may name. The
 * version normally comes from the executable itself: its bytes are scanned for a marker, and a
 * text behind the marker counts only if it passes the same form check that
 * launcher_version_problem offers to callers. A requested version is then weighed against the one
 * found. Versions are compared as lists of numbers, not as texts, so two spellings can be equal.
 */
#include "publish/announcement.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "common/text.h"
#include "common/version.h"
#include "common/version_parts.h"
#include "publish/digest.h"

namespace launcher::publish {

namespace {

// The launcher undoes exactly these entities.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string announcement_text(const LauncherAnnouncement& a) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n";
  text += fmt::format("  <version>{}</version>\n", escape(a.version));
  text += fmt::format("  <url>{}</url>\n", escape(a.url));
  text += fmt::format("  <size>{}</size>\n", a.size);
  text += fmt::format("  <crc32>{}</crc32>\n", crc_hex(a.crc32));
  text += fmt::format("  <mandatory>{}</mandatory>\n", a.mandatory ? "true" : "false");
  // Without a signature the whole element is left out. The value needs no escaping, since neither
  // the "ed25519-v1:" prefix nor base64 holds an escaped character.
  if (a.signature) text += fmt::format("  <signature>{}</signature>\n", *a.signature);
  text += "</update>\n";
  return text;
}

std::optional<std::string> launcher_version_problem(std::string_view version) {
  if (!is_valid_utf8(version)) return "is not valid UTF-8";
  if (trim(version) != version || version.empty()) return "must not be empty or start or end with white space";
  // Each piece counts by its leading digits, so "3.1.5-beta" compares as 3.1.5; a piece without
  // digits would silently count as 0.
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the last piece.
  // "3.1." therefore ends in an empty piece and is refused.
  for (std::size_t i = 0; i <= version.size(); ++i) {
    if (i == version.size() || version[i] == '.' || version[i] == ',') {
      const std::string_view piece = trim(version.substr(start, i - start));
      if (piece.empty() || piece.front() < '0' || piece.front() > '9') {
        return "must be numbers separated by \".\" (each piece starting with a digit)";
      }
      std::size_t digits = 0;
      while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
      if (digits > 9 && piece.substr(0, digits) > "4294967295") return "has a number above 4294967295";
      start = i + 1;
    }
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t VERSION_TEXT_MAX = 64;

// Trailing zero parts say nothing: "3.1" and "3.1.0" are one version.
std::vector<uint32_t> version_numbers(std::string_view text) {
  std::vector<uint32_t> numbers = parse_version_parts(text);
  while (!numbers.empty() && numbers.back() == 0) numbers.pop_back();
  return numbers;
}

}  // namespace

bool same_launcher_version(std::string_view a, std::string_view b) { return version_numbers(a) == version_numbers(b); }

Result<std::optional<std::string>, std::string> embedded_launcher_version(std::string_view bytes) {
  std::set<std::string> found;
  // The search resumes one byte after each hit, whatever became of that hit, so a rejected value
  // cannot hide a later good one.
  for (std::size_t at = bytes.find(LAUNCHER_VERSION_MARKER); at != std::string_view::npos;
       at = bytes.find(LAUNCHER_VERSION_MARKER, at + 1)) {
    const std::size_t value_start = at + LAUNCHER_VERSION_MARKER.size();
    const std::size_t end = bytes.find('\0', value_start);
    // The value must end in a NUL byte at most 64 characters after the marker; other hits are
    // passed over without an error.
    if (end == std::string_view::npos || end - value_start > VERSION_TEXT_MAX) continue;
    const std::string_view value = bytes.substr(value_start, end - value_start);
    // The marker text alone may also turn up (this very search needle in a binary that embeds the
    // publisher's code); only a well-formed version counts.
    if (value.empty() || launcher_version_problem(value)) continue;
    // Repeats of the same text collapse into one entry. The set compares texts, so "3.1" and
    // "3.1.0" in one binary count as two versions and lead to the error below.
    found.emplace(value);
  }
  // Finding no version is a success with an empty value; the caller decides whether that is
  // acceptable.
  if (found.empty()) return std::optional<std::string>();
  if (found.size() > 1) {
    std::string list;
    for (const std::string& v : found) list += (list.empty() ? "" : ", ") + v;
    return unexpected(fmt::format("the launcher carries more than one version ({})", list));
  }
  return std::optional<std::string>(*found.begin());
}

Result<std::string, std::string> announced_launcher_version(std::string_view bytes, std::string_view requested) {
  auto embedded = embedded_launcher_version(bytes);
  if (!embedded) return unexpected(embedded.error());
  if (!*embedded) {
    if (requested.empty()) {
      return unexpected(std::string(
          "the launcher carries no version of its own (not a launcher build?); give it with --launcher-version"));
    }
    // With nothing embedded to compare against, the requested text is passed on as given; its form
    // is not checked here.
    return std::string(requested);
  }
  if (!requested.empty() && !same_launcher_version(requested, **embedded)) {
    return unexpected(fmt::format(
        "--launcher-version {} differs from the version {} built into the launcher; launchers would install it "
        "again at every start. Build the launcher with -DLAUNCHER_VERSION={} or leave --launcher-version out",
        requested, **embedded, requested));
  }
  // When both agree, the requested spelling wins: "3.1" asked for and "3.1.0" embedded announces
  // "3.1".
  return requested.empty() ? **embedded : std::string(requested);
}

}  // namespace launcher::publish
