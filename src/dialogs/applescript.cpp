/*
 * Builds the text of AppleScript "display alert" statements, with one button or with a yes/no
 * pair, quoting the caller's strings so they stay inside their literals.
 */
#include "dialogs/buttons.h"
#include "dialogs/dialogs.h"

namespace launcher {

std::string_view alert_kind_word(AlertStyle style) {
  // Only bits 4 to 7 count here: 0x34 masks to 0x30 and gives "warning", while 0x14 (20) falls in
  // the next range and gives "critical".
  if ((style & 0xF0) == 0x30) return "warning";
  if (style >= 16 && style <= 31) return "critical";
  return "informational";
}

std::string applescript_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      // Dropped, so a "\r\n" pair becomes a single escaped line break.
      case '\r':
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

namespace {
// `buttons` and `default_button` are inserted as they are, so callers must pass them already
// quoted.
std::string statement(std::string_view message, std::string_view title, AlertStyle style, std::string_view buttons,
                      std::string_view default_button) {
  std::string s = "display alert ";
  s += applescript_quote(title);
  s += " message ";
  s += applescript_quote(message);
  s += " as ";
  s += alert_kind_word(style);
  s += " buttons {";
  s += buttons;
  s += "} default button ";
  s += default_button;
  return s;
}
}  // namespace

std::string alert_statement(std::string_view message, std::string_view title, AlertStyle style) {
  const std::string ok = applescript_quote(dialogs_detail::OK_BUTTON);
  return statement(message, title, style, ok, ok);
}

std::string question_statement(std::string_view message, std::string_view title, AlertStyle style) {
  const std::string yes = applescript_quote(dialogs_detail::YES_BUTTON);
  const std::string no = applescript_quote(dialogs_detail::NO_BUTTON);
  // The default must name a listed button, hence the same quoted string in both places.
  return statement(message, title, style, no + ", " + yes, yes);
}

}  // namespace launcher
