/*
 * Runs alerts and questions as one-line AppleScript statements through osascript, and opens files
 * through the open command. Both dialogs wait for osascript to finish.
 */
#include "common/text.h"
#include "dialogs/buttons.h"
#include "dialogs/dialogs.h"
#include "platform/process.h"

namespace launcher {

namespace {
constexpr const char* OSASCRIPT = "/usr/bin/osascript";
constexpr const char* OPEN = "/usr/bin/open";
}  // namespace

void show_alert(std::string_view message, std::string_view title, AlertStyle style) {
  (void)platform::run_and_capture(OSASCRIPT, {"-e", alert_statement(message, title, style)});
}

bool ask_yes_no(std::string_view message, std::string_view title, AlertStyle style) {
  auto result = platform::run_and_capture(OSASCRIPT, {"-e", question_statement(message, title, style)});
  if (!result) return true;
  // The answer is read from the printed output, not the exit status: "Evet" anywhere in it means
  // yes.
  return utf8_lossy(result->standard_output).find(dialogs_detail::YES_BUTTON) != std::string::npos;
}

void open_with_default_app(const std::filesystem::path& file) { (void)platform::start_detached(OPEN, {file.string()}); }

}  // namespace launcher
