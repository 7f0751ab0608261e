// On Linux the alerts are shown by zenity, with the same titles, texts, buttons and default as
// on macOS, when a display is present and zenity can be found. Otherwise questions take their
// default answer, "Evet", as on a Mac without its dialog interpreter, and what could not be shown
// goes to standard error, so that a player at a terminal still learns why the launcher stopped.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "common/text.h"
#include "dialogs/buttons.h"
#include "dialogs/dialogs.h"
#include "platform/process.h"

namespace launcher {

namespace {

bool display_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto value = platform::environment(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  auto path = platform::environment("PATH");
  if (!path) return std::nullopt;
  std::stringstream folders(*path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (platform::is_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> dialog_program() {
  if (!display_present()) return std::nullopt;
  return find_program("zenity");
}

std::string zenity_kind(AlertStyle style) {
  const std::string_view kind = alert_kind_word(style);
  if (kind == "warning") return "--warning";
  if (kind == "critical") return "--error";
  return "--info";
}

std::string icon_of(AlertStyle style) {
  const std::string_view kind = alert_kind_word(style);
  if (kind == "warning") return "--icon-name=dialog-warning";
  if (kind == "critical") return "--icon-name=dialog-error";
  return "--icon-name=dialog-information";
}

// zenity reads CR as a character of its own; the macOS layer drops it, so this one does too.
std::string without_cr(std::string_view text) { return replace_all(text, "\r", ""); }

// One write per message, so that messages from two threads do not interleave.
void print_unshown(std::string_view message, std::string_view title, std::string_view answer = {}) {
  std::string text = std::string(title) + ": " + without_cr(message);
  if (!answer.empty()) text += " [" + std::string(answer) + "]";
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void show_alert(std::string_view message, std::string_view title, AlertStyle style) {
  auto program = dialog_program();
  if (!program) return print_unshown(message, title);
  const auto shown = platform::run_and_capture(
      *program, {zenity_kind(style), "--no-markup", "--title=" + std::string(title), "--text=" + without_cr(message),
                 "--ok-label=" + std::string(dialogs_detail::OK_BUTTON)});
  if (!shown) print_unshown(message, title);
}

bool ask_yes_no(std::string_view message, std::string_view title, AlertStyle style) {
  auto program = dialog_program();
  if (!program) {
    print_unshown(message, title, dialogs_detail::YES_BUTTON);
    return true;
  }
  // "Evet" is zenity's OK button, which is also its default; the answer is the exit status.
  auto result = platform::run_and_capture(
      *program, {"--question", "--no-markup", icon_of(style), "--title=" + std::string(title),
                 "--text=" + without_cr(message), "--ok-label=" + std::string(dialogs_detail::YES_BUTTON),
                 "--cancel-label=" + std::string(dialogs_detail::NO_BUTTON)});
  if (!result) {
    print_unshown(message, title, dialogs_detail::YES_BUTTON);
    return true;
  }
  return result->exit_status == 0;
}

void open_with_default_app(const std::filesystem::path& file) {
  if (!display_present()) return;
  if (auto opener = find_program("xdg-open")) (void)platform::start_detached(*opener, {file.string()});
}

}  // namespace launcher
