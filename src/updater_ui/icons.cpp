/*
 * Turns an icon kind and a box into a list of simple shapes, then paints those shapes onto an
 * ImGui draw list. The geometry hangs on the box's centre and its shorter side, so an icon keeps
 * its proportions and stays centred in a box that isn't square. draw_icon() asks icon_shapes() for
 * the shapes again on each call and picks the drawing call by shape type. The type also decides
 * which fields of a shape count, and the small builder functions fill in just those.
 */
#include "updater_ui/icons.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace launcher {

namespace {

// Line widths are in the same units as the coordinates and do not scale with the box, so a larger
// icon has relatively thinner lines.
constexpr float KIND_LINE_WIDTH = 1.8f;
constexpr float SMALL_LINE_WIDTH = 1.2f;
constexpr float SMALL_ROUNDING = 1.0f;

IconShape polyline(std::vector<Point> points, float thickness) {
  IconShape s;
  s.type = IconShape::Type::Polyline;
  s.points = std::move(points);
  s.thickness = thickness;
  return s;
}

IconShape triangle(Point a, Point b, Point c) {
  IconShape s;
  s.type = IconShape::Type::FilledTriangle;
  s.points = {a, b, c};
  return s;
}

// Serves outlined and filled circles alike. Filled ones pass a thickness of 0, which draw_icon()
// does not read for them.
IconShape circle(IconShape::Type type, Point center, float radius, float thickness) {
  IconShape s;
  s.type = type;
  s.center = center;
  s.radius = radius;
  s.thickness = thickness;
  return s;
}

// `points` holds exactly two corners, top left then bottom right; draw_icon() indexes them as 0
// and 1.
IconShape rect(IconShape::Type type, Point min, Point max, float thickness) {
  IconShape s;
  s.type = type;
  s.points = {min, max};
  s.thickness = thickness;
  s.rounding = SMALL_ROUNDING;
  return s;
}

ImU32 to_imgui(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }
ImVec2 to_imgui(Point p) { return ImVec2(p.x, p.y); }

}  // namespace

IconKind history_icon(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::Check:
      return IconKind::Check;
    case HistoryKind::Download:
      return IconKind::Download;
    case HistoryKind::Error:
      return IconKind::Error;
    case HistoryKind::Update:
      return IconKind::Update;
    case HistoryKind::Warning:
      return IconKind::Warning;
    case HistoryKind::Info:
      return IconKind::Info;
  }
  // Reached only by a value outside the listed kinds, which then gets the neutral icon.
  return IconKind::Info;
}

std::vector<IconShape> icon_shapes(IconKind kind, const Box& area) {
  const float cx = area.x + area.width / 2, cy = area.y + area.height / 2;
  const float side = std::min(area.width, area.height);
  using T = IconShape::Type;
  switch (kind) {
    case IconKind::Check: {
      const float r = 0.4f * side;
      // In a 20 x 20 box at the origin r is 8 and the centre (10, 10), so the tick runs (2, 10),
      // (8, 16), (18, 3.6).
      return {polyline({{cx - r, cy}, {cx - 0.25f * r, cy + 0.75f * r}, {cx + r, cy - 0.8f * r}}, KIND_LINE_WIDTH)};
    }
    case IconKind::Download: {
      const float r = 0.4f * side;
      // The shaft ends at 0.25 r below the centre while the arrow head starts at 0.1 r, so the two
      // overlap and no gap shows between them.
      return {polyline({{cx, cy - r}, {cx, cy + 0.25f * r}}, KIND_LINE_WIDTH),
              triangle({cx, cy + r}, {cx - 0.7f * r, cy + 0.1f * r}, {cx + 0.7f * r, cy + 0.1f * r})};
    }
    case IconKind::Error: {
      const float r = 0.4f * side;
      return {polyline({{cx - r, cy - r}, {cx + r, cy + r}}, KIND_LINE_WIDTH),
              polyline({{cx - r, cy + r}, {cx + r, cy - r}}, KIND_LINE_WIDTH)};
    }
    case IconKind::Update: {
      const float r = 0.4f * side;
      return {circle(T::CircleOutline, {cx, cy}, 0.85f * r, KIND_LINE_WIDTH)};
    }
    case IconKind::Warning: {
      const float r = 0.4f * side;
      return {triangle({cx, cy - r}, {cx - r, cy + 0.8f * r}, {cx + r, cy + 0.8f * r})};
    }
    case IconKind::Info: {
      const float r = 0.4f * side;
      return {circle(T::FilledCircle, {cx, cy}, 0.45f * r, 0)};
    }
    case IconKind::Box: {
      const float r = 0.42f * side;
      // The lid line lies 0.6 r below the top edge, which is 0.25 r above the centre. The short
      // vertical line joins the middle of the top edge to it.
      const float lid = cy - 0.85f * r + 0.6f * r;
      return {rect(T::RectOutline, {cx - r, cy - 0.85f * r}, {cx + r, cy + 0.85f * r}, SMALL_LINE_WIDTH),
              polyline({{cx - r, lid}, {cx + r, lid}}, SMALL_LINE_WIDTH),
              polyline({{cx, cy - 0.85f * r}, {cx, lid}}, SMALL_LINE_WIDTH)};
    }
    case IconKind::Stopwatch: {
      const float r = 0.42f * side;
      // The dial's centre is lowered to make room for the button above it: the button sits at cy -
      // r and the dial's lowest point at cy + r, so the whole icon is still centred on the box.
      const float c = cy + 0.15f * r;
      return {circle(T::CircleOutline, {cx, c}, 0.85f * r, SMALL_LINE_WIDTH),
              polyline({{cx, c}, {cx, c - 0.55f * r}}, SMALL_LINE_WIDTH),
              polyline({{cx - 0.3f * r, c - 1.15f * r}, {cx + 0.3f * r, c - 1.15f * r}}, SMALL_LINE_WIDTH)};
    }
    case IconKind::Clipboard: {
      const float r = 0.42f * side;
      // The board is moved down a little because the filled clip straddles its top edge, reaching
      // 0.225 r above and below it.
      const float c = cy + 0.1f * r;
      return {rect(T::RectOutline, {cx - 0.8f * r, c - 0.95f * r}, {cx + 0.8f * r, c + 0.95f * r}, SMALL_LINE_WIDTH),
              rect(T::FilledRect, {cx - 0.4f * r, c - 0.95f * r - 0.225f * r},
                   {cx + 0.4f * r, c - 0.95f * r + 0.225f * r}, 0)};
    }
  }
  // A kind without a case yields no shapes, so draw_icon() paints nothing.
  return {};
}

void draw_icon(ImDrawList& draw_list, IconKind kind, const Box& area, Rgb color) {
  const ImU32 col = to_imgui(color);
  for (const IconShape& s : icon_shapes(kind, area)) {
    switch (s.type) {
      case IconShape::Type::Polyline: {
        std::vector<ImVec2> points;
        for (const Point& p : s.points) points.push_back(to_imgui(p));
        draw_list.AddPolyline(points.data(), static_cast<int>(points.size()), col, ImDrawFlags_None, s.thickness);
        break;
      }
      case IconShape::Type::FilledTriangle: {
        // The toolkit's edge smoothing expects clockwise corners on screen.
        Point a = s.points[0], b = s.points[1], c = s.points[2];
        // With y growing downwards, a negative cross product means the corners run anticlockwise,
        // and swapping two of them reverses the direction. The warning triangle gives -3.6 r² and
        // is swapped; the download arrow head gives +1.26 r² and is kept.
        if ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) < 0) std::swap(b, c);
        draw_list.AddTriangleFilled(to_imgui(a), to_imgui(b), to_imgui(c), col);
        break;
      }
      case IconShape::Type::CircleOutline:
        // A segment count of 0 lets ImGui choose one to suit the radius.
        draw_list.AddCircle(to_imgui(s.center), s.radius, col, 0, s.thickness);
        break;
      case IconShape::Type::FilledCircle:
        draw_list.AddCircleFilled(to_imgui(s.center), s.radius, col);
        break;
      case IconShape::Type::RectOutline:
        draw_list.AddRect(to_imgui(s.points[0]), to_imgui(s.points[1]), col, s.rounding, ImDrawFlags_None, s.thickness);
        break;
      case IconShape::Type::FilledRect:
        draw_list.AddRectFilled(to_imgui(s.points[0]), to_imgui(s.points[1]), col, s.rounding);
        break;
    }
  }
}

}  // namespace launcher
