#include "updater_ui/theme.h"

#include <imgui.h>

namespace launcher::theme {

Rgb history_kind_color(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::Check:
      return CHECK_COLOR;
    case HistoryKind::Download:
      return DOWNLOAD_COLOR;
    case HistoryKind::Error:
      return ERROR_COLOR;
    case HistoryKind::Update:
      return UPDATE_COLOR;
    case HistoryKind::Warning:
      return WARNING_COLOR;
    case HistoryKind::Info:
      return INFO_COLOR;
  }
  return INFO_COLOR;
}

void apply_theme() {
  // The toolkit has one style, so its dark visuals serve whatever the system's appearance is.
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.ItemSpacing = ImVec2(ITEM_SPACING_X, ITEM_SPACING_Y);
  style.WindowBorderSize = 0;
  style.ChildBorderSize = 0;
  style.WindowRounding = 0;
  style.AntiAliasedLines = true;
  style.AntiAliasedFill = true;
}

}  // namespace launcher::theme
