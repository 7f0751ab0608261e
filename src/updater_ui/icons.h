#pragma once
// The small vector icons of the panel, as shapes in window coordinates (y grows downwards), so
// their geometry can be checked without drawing. draw_icon() paints them.

#include <vector>

#include "session/state.h"
#include "updater_ui/panel_layout.h"

struct ImDrawList;

namespace launcher {

enum class IconKind { Check, Download, Error, Update, Warning, Info, Box, Stopwatch, Clipboard };

IconKind history_icon(HistoryKind kind);

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct IconShape {
  enum class Type { Polyline, FilledTriangle, CircleOutline, FilledCircle, RectOutline, FilledRect };
  Type type = Type::Polyline;
  std::vector<Point> points;  // polyline points, triangle corners, or rectangle min and max
  Point center;               // circles
  float radius = 0;           // circles
  float thickness = 0;        // outlines and lines
  float rounding = 0;         // rectangles
};

// The shapes of an icon drawn into the given area.
std::vector<IconShape> icon_shapes(IconKind kind, const Box& area);

void draw_icon(ImDrawList& draw_list, IconKind kind, const Box& area, Rgb color);

}  // namespace launcher
