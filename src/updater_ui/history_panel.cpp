#include "updater_ui/history_panel.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "updater_ui/icons.h"
#include "updater_ui/theme.h"

namespace launcher {

namespace {

constexpr const char* HISTORY_TITLE = "İşlem Geçmişi";
constexpr float GAP_BELOW_TITLE = 8;
constexpr const char* AREA_NAME = "scroll_area";
// The toolkit draws a scroll handle 3 units in from each side of its bar, so the bar it is given is
// wider by that much on both sides; its own background stays clear and the visible 6-wide lane is
// painted here, shifted right so that it ends at the box's inner margin.
constexpr float HANDLE_INSET = 3;
constexpr float TOOLKIT_BAR_WIDTH = theme::SCROLL_BAR_WIDTH + 2 * HANDLE_INSET;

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

// Tells the newest entry apart from the one before it, also once the list is full and every new
// entry pushes the oldest out.
ImGuiID newest_key(std::size_t count, const HistoryEntry& newest) {
  const ImGuiID text = ImHashStr(newest.text.data(), newest.text.size(), static_cast<ImGuiID>(newest.kind));
  return ImHashData(&count, sizeof count, text);
}

}  // namespace

bool draw_history(ImDrawList& dl, const HistoryInput& in) {
  const SessionState& s = *in.state;
  const Box& box = in.box;
  dl.AddRectFilled(ImVec2(box.x, box.y), ImVec2(box.right(), box.bottom()), color(theme::BOX_FILL),
                   theme::BOX_ROUNDING);
  dl.AddRect(ImVec2(box.x, box.y), ImVec2(box.right(), box.bottom()), color(theme::BORDER), theme::BOX_ROUNDING,
             ImDrawFlags_None, theme::OUTLINE_WIDTH);

  const float x = box.x + theme::HISTORY_MARGIN_LEFT;
  const float y = box.y + theme::HISTORY_MARGIN_TOP;
  const float width = box.width - theme::HISTORY_MARGIN_LEFT - theme::HISTORY_MARGIN_RIGHT;
  draw_icon(dl, IconKind::Clipboard, Box{x, y, theme::SMALL_ICON_WIDTH, theme::SMALL_ICON_HEIGHT}, theme::MUTED);
  dl.AddText(in.font, in.font->FontSize,
             ImVec2(x + theme::SMALL_ICON_WIDTH + theme::ICON_LABEL_SPACING,
                    y + (theme::SMALL_ICON_HEIGHT - in.font->FontSize) / 2),
             color(theme::MUTED), HISTORY_TITLE);

  const float area_top = std::floor(y + theme::SMALL_ICON_HEIGHT + GAP_BELOW_TITLE);
  const float area_height = std::max(0.0f, box.bottom() - theme::HISTORY_MARGIN_BOTTOM - area_top);

  ImGui::PushID("history_box");
  ImGui::SetCursorScreenPos(ImVec2(x, area_top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, TOOLKIT_BAR_WIDTH);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, theme::SCROLL_HANDLE_MIN_LENGTH);
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, theme::SCROLL_HANDLE_ROUNDING);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(theme::HISTORY_ROW_SPACING, theme::ITEM_SPACING_Y));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, color_vec(theme::SCROLL_HANDLE));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, color_vec(s.accent_color));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, color_vec(s.primary_color));
  const ImVec2 area_size(std::floor(width) + HANDLE_INSET, area_height);
  // The handle is drawn as the area begins, so its lane goes in first, where the area's last frame
  // put its bar.
  char area_name[128];
  std::snprintf(area_name, sizeof area_name, "%s/%s_%08X", ImGui::GetCurrentWindow()->Name, AREA_NAME,
                ImGui::GetID(AREA_NAME));
  if (const ImGuiWindow* area = ImGui::FindWindowByName(area_name); area && area->ScrollbarY) {
    const ImRect bar = ImGui::GetWindowScrollbarRect(const_cast<ImGuiWindow*>(area), ImGuiAxis_Y);
    dl.AddRectFilled(ImVec2(bar.Min.x + HANDLE_INSET, bar.Min.y), ImVec2(bar.Max.x - HANDLE_INSET, bar.Max.y),
                     ImGui::GetColorU32(scroll_background()), theme::SCROLL_HANDLE_ROUNDING);
  }
  ImGui::BeginChild(AREA_NAME, area_size, false, ImGuiWindowFlags_NoSavedSettings);
  float text_right = std::floor(x + width);
  if (ImGui::GetCurrentWindow()->ScrollbarY) {
    text_right = ImGui::GetWindowScrollbarRect(ImGui::GetCurrentWindow(), ImGuiAxis_Y).Min.x + HANDLE_INSET;
  }

  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID newest_id = ImGui::GetID("newest_entry");
  const ImGuiID height_id = ImGui::GetID("content_height");
  const ImGuiID newest = s.history.empty() ? 0 : newest_key(s.history.size(), s.history.back());
  const bool newest_changed = static_cast<ImGuiID>(storage->GetInt(newest_id, 0)) != newest;
  const float seen_height = storage->GetFloat(height_id, 0);
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;

  // Rows are placed at whole units: the toolkit truncates fractional cursor positions, which would
  // make the content height depend on the scroll offset and keep the end out of reach.
  ImDrawList& child_dl = *ImGui::GetWindowDrawList();
  const float text_offset = std::floor((theme::HISTORY_ICON_HEIGHT - in.font->FontSize) / 2);
  const float wrap_right = text_right - theme::SCROLL_BAR_INNER_MARGIN;
  for (const HistoryEntry& entry : s.history) {
    const Rgb kind_color = theme::history_kind_color(entry.kind);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float text_x = at.x + theme::HISTORY_ICON_WIDTH + theme::HISTORY_ROW_SPACING;
    const float wrap_width = std::max(1.0f, wrap_right - text_x);
    const char* begin = entry.text.data();
    const char* end = begin + entry.text.size();
    const float text_height = in.font->CalcTextSizeA(in.font->FontSize, FLT_MAX, wrap_width, begin, end).y;
    const float row_height = std::ceil(std::max(theme::HISTORY_ICON_HEIGHT, text_offset + text_height));
    if (ImGui::IsRectVisible(ImVec2(ImGui::GetContentRegionAvail().x, row_height))) {
      draw_icon(child_dl, history_icon(entry.kind),
                Box{at.x, at.y, theme::HISTORY_ICON_WIDTH, theme::HISTORY_ICON_HEIGHT}, kind_color);
      child_dl.AddText(in.font, in.font->FontSize, ImVec2(text_x, at.y + text_offset), color(kind_color), begin, end,
                       wrap_width);
    }
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, row_height));
  }

  // Follow the newest entry while the view is at its end; leave a reader's position alone. The
  // scroll takes effect on the next frame, so that one is asked for at once.
  const float content_height = ImGui::GetCursorPosY();
  bool follow = false;
  if (at_end && (newest_changed || content_height > seen_height)) {
    ImGui::SetScrollHereY(1.0f);
    follow = true;
  }
  storage->SetInt(newest_id, static_cast<int>(newest));
  storage->SetFloat(height_id, content_height);

  ImGui::EndChild();
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(5);
  ImGui::PopID();
  return follow;
}

}  // namespace launcher
