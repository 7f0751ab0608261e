/*
 * Paints the whole panel inside one ImGui window that covers the display. draw_panel() first
 * measures the status text, because the layout depends on its height, then hands the resulting
 * boxes to one helper for each section. Later calls paint over earlier ones, so the background
 * comes first. What the user did in the header, and whether the history wants another frame, goes
 * back to the caller as HeaderRequests. The state and font pointers in the input are used without
 * a check and must be set.
 */
#include "updater_ui/panel.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "updater_ui/history_panel.h"
#include "updater_ui/icons.h"
#include "updater_ui/panel_layout.h"
#include "updater_ui/theme.h"
#include "updater_ui/title_text.h"

namespace launcher {

namespace {

constexpr float TITLE_GAP_BELOW_LOGO = 8;

ImU32 color(Rgb c, uint8_t alpha = 255) { return IM_COL32(c.r, c.g, c.b, alpha); }
ImVec2 top_left(const Box& b) { return ImVec2(b.x, b.y); }
ImVec2 bottom_right(const Box& b) { return ImVec2(b.right(), b.bottom()); }

// Measures at the font's own size. Text wraps only when `wrap_width` is positive, so both the -1
// here and the 0 in draw_text() mean a single line. Text that is measured with a wrap width must
// be drawn with the same one, or its lines break elsewhere.
ImVec2 text_size(ImFont* font, const std::string& text, float wrap_width = -1.0f) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList& dl, ImFont* font, ImVec2 at, Rgb c, const std::string& text, float wrap_width = 0.0f) {
  dl.AddText(font, font->FontSize, at, color(c), text.data(), text.data() + text.size(), wrap_width);
}

// The header title, one colour per character, centred on `center_x`; a title wider than
// `max_width` is drawn at the size that makes it fit.
void draw_title(ImDrawList& dl, ImFont* font, const std::string& title, float center_x, float top, float max_width,
                Rgb first, Rgb last) {
  const std::vector<std::string> characters = split_characters(title);
  if (characters.empty()) return;
  const std::vector<Rgb> colors = title_colors(characters.size(), first, last);
  const float natural_width = text_size(font, title).x;
  // Width grows in proportion to font size, so scaling by the ratio makes the title fit: at size
  // 24 a title 400 wide with 300 available is drawn at 18.
  const float size = natural_width > max_width ? font->FontSize * max_width / natural_width : font->FontSize;
  auto width_at_size = [&](const std::string& text) {
    return font->CalcTextSizeA(size, FLT_MAX, -1.0f, text.data(), text.data() + text.size()).x;
  };
  // Smaller text keeps the line's vertical centre.
  const float y = top + (font->FontSize - size) / 2;
  // The minimum keeps a shrunk title from starting left of the available space if its measured
  // width comes out slightly over `max_width`.
  float x = center_x - std::min(width_at_size(title), max_width) / 2;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string& ch = characters[i];
    dl.AddText(font, size, ImVec2(x, y), color(colors[i]), ch.data(), ch.data() + ch.size());
    // ImGui applies no kerning, so the widths of the single characters add up to the width of the
    // whole title used for centring.
    x += width_at_size(ch);
  }
}

HeaderRequests draw_header(ImDrawList& dl, const PanelInput& in, const PanelLayout& l) {
  const SessionState& s = *in.state;
  HeaderRequests requests;
  // An invisible button lies over the whole header to catch the pointer. ImGui places items at the
  // cursor, so the cursor has to be moved there first.
  ImGui::SetCursorScreenPos(top_left(l.header));
  ImGui::InvisibleButton("header", ImVec2(l.header.width, l.header.height));
  // Activation is reported only in the frame of the press, while the active state lasts until
  // release, even when the pointer leaves the header during a drag.
  requests.drag_started = ImGui::IsItemActivated();
  requests.dragging = ImGui::IsItemActive();
  requests.double_clicked = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);

  const std::string title = upper_case(s.subtitle);
  if (in.logo) {
    // With a logo, the picture is centred at the top of the header and the title follows below it.
    // Without one, the title takes a different font and is centred in the header's full height.
    const LogoPlacement p = logo_placement(in.logo->width, in.logo->height, l.header.width);
    const float x = l.header.x + (l.header.width - p.width) / 2;
    dl.AddImage(in.logo->texture, ImVec2(x, l.header.y), ImVec2(x + p.width, l.header.y + p.height));
    draw_title(dl, in.fonts->title_with_logo, title, l.header.x + l.header.width / 2,
               l.header.y + p.height + TITLE_GAP_BELOW_LOGO, l.header.width, s.secondary_color, s.primary_color);
  } else {
    ImFont* font = in.fonts->title;
    draw_title(dl, font, title, l.header.x + l.header.width / 2, l.header.y + (l.header.height - font->FontSize) / 2,
               l.header.width, s.secondary_color, s.primary_color);
  }
  return requests;
}

void draw_progress(ImDrawList& dl, const PanelInput& in, const PanelLayout& l) {
  const SessionState& s = *in.state;
  const Box& row = l.progress_row;
  ImFont* label_font = in.fonts->progress_label;
  draw_text(dl, label_font, ImVec2(row.x, row.y + (row.height - label_font->FontSize) / 2), theme::MUTED,
            PROGRESS_LABEL);
  ImFont* percent_font = in.fonts->percent;
  // The percentage is right-aligned, so its width has to be known before its position.
  const float percent_width = text_size(percent_font, s.percent_text).x;
  draw_text(dl, percent_font, ImVec2(row.right() - percent_width, row.y + (row.height - percent_font->FontSize) / 2),
            s.accent_color, s.percent_text);

  const Box& bar = l.bar;
  dl.AddRectFilled(top_left(bar), bottom_right(bar), color(theme::BOX_FILL), theme::BAR_ROUNDING);
  const float fill = bar_fill_width(s.progress, bar.width);
  if (fill > 0) {
    // Clipping to the bar, on top of any clip already in force, keeps the fill from painting
    // outside it. The pop below must stay in the same branch as this push.
    dl.PushClipRect(top_left(bar), bottom_right(bar), true);
    const ImVec2 end(bar.x + fill, bar.bottom());
    dl.AddRectFilled(top_left(bar), end, color(s.primary_color), theme::BAR_ROUNDING);
    // The corner colours go clockwise from the top left, giving primary on the left and secondary
    // on the right. The gradient spans the filled part and not the whole bar, so the right end of
    // the fill has the secondary colour at any progress.
    dl.AddRectFilledMultiColor(top_left(bar), end, color(s.primary_color), color(s.secondary_color),
                               color(s.secondary_color), color(s.primary_color));
    dl.PopClipRect();
  }

  // The layout reserves this box from the same optional text, and both are checked before either
  // is dereferenced.
  if (l.transfer_line && s.transfer_line) {
    ImFont* font = in.fonts->transfer;
    const Box& t = *l.transfer_line;
    // The text is right-aligned as a block: when it wraps, its lines share one left edge.
    const float width = std::min(text_size(font, *s.transfer_line, t.width).x, t.width);
    draw_text(dl, font, ImVec2(t.right() - width, t.y), theme::MUTED, *s.transfer_line, t.width);
  }
}

void draw_card(ImDrawList& dl, const PanelInput& in, const Box& card, IconKind icon, const char* label,
               const std::string& value) {
  dl.AddRectFilled(top_left(card), bottom_right(card), color(theme::BOX_FILL), theme::BOX_ROUNDING);
  const float x = card.x + theme::BOX_MARGIN, y = card.y + theme::BOX_MARGIN;
  draw_icon(dl, icon, Box{x, y, theme::SMALL_ICON_WIDTH, theme::SMALL_ICON_HEIGHT}, theme::MUTED);
  ImFont* label_font = in.fonts->small;
  draw_text(dl, label_font,
            ImVec2(x + theme::SMALL_ICON_WIDTH + theme::ICON_LABEL_SPACING,
                   y + (theme::SMALL_ICON_HEIGHT - label_font->FontSize) / 2),
            theme::MUTED, label);
  const float inner_width = card.width - 2 * theme::BOX_MARGIN;
  // The value is placed from the card's bottom edge upwards, so a single line ends at the margin
  // whatever the card's height.
  draw_text(dl, in.fonts->card_value, ImVec2(x, card.bottom() - theme::BOX_MARGIN - theme::CARD_VALUE_SIZE),
            in.state->primary_color, value, inner_width);
}

void draw_status(ImDrawList& dl, const PanelInput& in, const Box& box, float text_wrap) {
  const SessionState& s = *in.state;
  dl.AddRectFilled(top_left(box), bottom_right(box), color(theme::BOX_FILL), theme::BOX_ROUNDING);
  // The toolkit centres the outline on the pixels inside the edges itself.
  dl.AddRect(top_left(box), bottom_right(box), color(theme::BORDER), theme::BOX_ROUNDING, ImDrawFlags_None,
             theme::OUTLINE_WIDTH);
  ImFont* font = in.fonts->status;
  // `text_wrap` must be the width draw_panel() measured with, since the box's height was derived
  // from that result.
  const ImVec2 size = text_size(font, s.status, text_wrap);
  const float inner_y = box.y + theme::BOX_MARGIN, inner_h = box.height - 2 * theme::BOX_MARGIN;
  if (!s.status_notice) {
    const float x = box.x + (box.width - size.x) / 2;
    draw_text(dl, font, ImVec2(x, inner_y + (inner_h - size.y) / 2), s.accent_color, s.status, text_wrap);
    return;
  }
  // Icon, gap and text are centred as one group. For example, with a 20-wide icon, a gap of 8 and
  // text 200 wide, the group is 228 wide and starts 86 into a box of 400.
  const float total = theme::NOTICE_ICON_WIDTH + theme::ITEM_SPACING_X + size.x;
  const float x = box.x + (box.width - total) / 2;
  draw_icon(
      dl, IconKind::Warning,
      Box{x, inner_y + (inner_h - theme::NOTICE_ICON_HEIGHT) / 2, theme::NOTICE_ICON_WIDTH, theme::NOTICE_ICON_HEIGHT},
      theme::NOTICE_YELLOW);
  draw_text(dl, font, ImVec2(x + theme::NOTICE_ICON_WIDTH + theme::ITEM_SPACING_X, inner_y + (inner_h - size.y) / 2),
            theme::NOTICE_YELLOW, s.status, text_wrap);
}

}  // namespace

HeaderRequests draw_panel(const PanelInput& in) {
  const ImGuiIO& io = ImGui::GetIO();
  const SessionState& s = *in.state;

  // The status line's wrap width and height decide the status box's height.
  const float status_inner = io.DisplaySize.x - 2 * theme::CONTENT_INSET - 2 * theme::BOX_MARGIN;
  // A notice shares its line with the warning icon, so its text has less room and may wrap sooner.
  const float status_wrap =
      s.status_notice ? status_inner - theme::NOTICE_ICON_WIDTH - theme::ITEM_SPACING_X : status_inner;
  float status_height = text_size(in.fonts->status, s.status, status_wrap).y;
  // A single line of text can be lower than the icon, and the box must hold the taller of the two.
  if (s.status_notice) status_height = std::max(status_height, theme::NOTICE_ICON_HEIGHT);

  const PanelLayout l = layout_panel(PanelLayoutInput{io.DisplaySize.x, io.DisplaySize.y, in.logo.has_value(),
                                                      s.transfer_line.has_value(), status_height});

  // Position and size apply to the next Begin(), so they are set before it, and in each frame so
  // that the panel follows a resized window.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing);
  // Begin() has already taken over the zero padding, so the style can be restored at once without
  // affecting the panel.
  ImGui::PopStyleVar();
  ImDrawList& dl = *ImGui::GetWindowDrawList();

  dl.AddRectFilled(top_left(l.window), bottom_right(l.window), color(theme::PANEL_FILL), theme::BACKGROUND_ROUNDING);
  dl.AddRect(top_left(l.window), bottom_right(l.window), color(theme::BORDER), theme::BACKGROUND_ROUNDING,
             ImDrawFlags_None, theme::OUTLINE_WIDTH);

  HeaderRequests requests = draw_header(dl, in, l);
  draw_progress(dl, in, l);
  draw_card(dl, in, l.files_card, IconKind::Box, FILES_LABEL, s.files_text);
  draw_card(dl, in, l.elapsed_card, IconKind::Stopwatch, ELAPSED_LABEL, elapsed_text(in.elapsed));
  draw_status(dl, in, l.status_box, status_wrap);
  // draw_header() leaves this field false; only the history sets it.
  requests.next_frame_now = draw_history(dl, HistoryInput{&s, in.fonts->small, l.history_box});

  // Each Begin() needs its End(), so an early return added above would have to call it too.
  ImGui::End();
  return requests;
}

}  // namespace launcher
