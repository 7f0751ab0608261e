#pragma once
// Native alerts and questions, and two small shell helpers. The calling thread waits while an
// alert is open; the launcher's own window never shows a modal dialog.

#include <filesystem>
#include <string>
#include <string_view>

namespace launcher {

using AlertStyle = int;
inline constexpr AlertStyle ALERT_CRITICAL = 16;
inline constexpr AlertStyle ALERT_WARNING = 48;
inline constexpr AlertStyle ALERT_INFORMATIONAL = 64;

// Shows an alert with one "Tamam" button. Failures are ignored.
void show_alert(std::string_view message, std::string_view title, AlertStyle style);
// Shows a question with "Hayır" and "Evet" ("Evet" the default); true for "Evet". When no dialog
// program can be started at all the answer is "Evet".
bool ask_yes_no(std::string_view message, std::string_view title, AlertStyle style);
// "," or ".", from "LANG", read anew on every call.
std::string decimal_separator();
// Opens the file with the system's default application, without waiting.
void open_with_default_app(const std::filesystem::path& file);

// The alert kind word of a style code: "warning", "critical" or "informational".
std::string_view alert_kind_word(AlertStyle style);
// The AppleScript string literal for a text.
std::string applescript_quote(std::string_view text);
// The one-line AppleScript statements run for an alert and for a question.
std::string alert_statement(std::string_view message, std::string_view title, AlertStyle style);
std::string question_statement(std::string_view message, std::string_view title, AlertStyle style);

}  // namespace launcher
