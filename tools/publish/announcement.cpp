#include "publish/announcement.h"

#include <fmt/format.h>

#include "common/text.h"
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

}  // namespace launcher::publish
