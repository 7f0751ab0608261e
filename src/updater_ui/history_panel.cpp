#include "updater_ui/history_panel.h"

#include <imgui.h>

#include <algorithm>

#include "updater_ui/icons.h"
#include "updater_ui/theme.h"

namespace launcher {

namespace {

constexpr const char* HISTORY_TITLE = "İşlem Geçmişi";
constexpr float GAP_BELOW_TITLE = 8;

ImU32 color(Rgb c, uint8_t alpha = 255) { return IM_COL32(c.r, c.g, c.b, alpha); }
ImVec4 color_vec(Rgb c, float alpha = 1.0f) {
  return ImVec4(static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f, static_cast<float>(c.b) / 255.0f,
                alpha);
}

// The toolkit blends with straight alpha; the scroll bar background is given premultiplied.
ImVec4 scroll_background() {
  const float alpha = static_cast<float>(theme::SCROLL_BACKGROUND_ALPHA) / 255.0f;
  const Rgb p = theme::SCROLL_BACKGROUND_PREMULTIPLIED;
  return ImVec4(std::min(1.0f, static_cast<float>(p.r) / 255.0f / alpha),
                std::min(1.0f, static_cast<float>(p.g) / 255.0f / alpha),
                std::min(1.0f, static_cast<float>(p.b) / 255.0f / alpha), alpha);
}

}  // namespace

void draw_history(ImDrawList& dl, const HistoryInput& in) {
  const SessionState& s = *in.state;
  const Box& box = in.box;
  dl.AddRectFilled(ImVec2(box.x, box.y), ImVec2(box.right(), box.bottom()), color(theme::BOX_FILL),
                   theme::BOX_ROUNDING);
  dl.AddRect(ImVec2(box.x + 0.5f, box.y + 0.5f), ImVec2(box.right() - 0.5f, box.bottom() - 0.5f), color(theme::BORDER),
             theme::BOX_ROUNDING, ImDrawFlags_None, theme::OUTLINE_WIDTH);

  const float x = box.x + theme::HISTORY_MARGIN_LEFT;
  const float y = box.y + theme::HISTORY_MARGIN_TOP;
  const float width = box.width - theme::HISTORY_MARGIN_LEFT - theme::HISTORY_MARGIN_RIGHT;
  draw_icon(dl, IconKind::Clipboard, Box{x, y, theme::SMALL_ICON_WIDTH, theme::SMALL_ICON_HEIGHT}, theme::MUTED);
  dl.AddText(in.font, in.font->FontSize,
             ImVec2(x + theme::SMALL_ICON_WIDTH + theme::ICON_LABEL_SPACING,
                    y + (theme::SMALL_ICON_HEIGHT - in.font->FontSize) / 2),
             color(theme::MUTED), HISTORY_TITLE);

  const float area_top = y + theme::SMALL_ICON_HEIGHT + GAP_BELOW_TITLE;
  const float area_height = std::max(0.0f, box.bottom() - theme::HISTORY_MARGIN_BOTTOM - area_top);

  ImGui::PushID("history_box");
  ImGui::SetCursorScreenPos(ImVec2(x, area_top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, theme::SCROLL_BAR_WIDTH);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, theme::SCROLL_HANDLE_MIN_LENGTH);
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, theme::SCROLL_HANDLE_ROUNDING);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(theme::HISTORY_ROW_SPACING, theme::ITEM_SPACING_Y));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, scroll_background());
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, color_vec(theme::SCROLL_HANDLE));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, color_vec(s.accent_color));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, color_vec(s.primary_color));
  ImGui::BeginChild("scroll_area", ImVec2(width, area_height), false, ImGuiWindowFlags_NoSavedSettings);

  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID seen_id = ImGui::GetID("seen_entries");
  const int seen = storage->GetInt(seen_id, 0);
  const bool was_at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;

  ImDrawList& child_dl = *ImGui::GetWindowDrawList();
  ImGui::PushFont(in.font);
  for (const HistoryEntry& entry : s.history) {
    const Rgb kind_color = theme::history_kind_color(entry.kind);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(theme::HISTORY_ICON_WIDTH, theme::HISTORY_ICON_HEIGHT));
    draw_icon(child_dl, history_icon(entry.kind),
              Box{at.x, at.y, theme::HISTORY_ICON_WIDTH, theme::HISTORY_ICON_HEIGHT}, kind_color);
    ImGui::SameLine(0, theme::HISTORY_ROW_SPACING);
    // Keep the text clear of the scroll bar, and centre its first line on the icon.
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, at.y + (theme::HISTORY_ICON_HEIGHT - in.font->FontSize) / 2));
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - theme::SCROLL_BAR_INNER_MARGIN);
    ImGui::PushStyleColor(ImGuiCol_Text, color_vec(kind_color));
    ImGui::TextUnformatted(entry.text.data(), entry.text.data() + entry.text.size());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
  }
  ImGui::PopFont();

  // Follow new entries while the list is scrolled to its end; leave a reader's position alone.
  const int count = static_cast<int>(s.history.size());
  if (count > seen && was_at_bottom) ImGui::SetScrollHereY(1.0f);
  storage->SetInt(seen_id, count);

  ImGui::EndChild();
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(5);
  ImGui::PopID();
}

}  // namespace launcher
