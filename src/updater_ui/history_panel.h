#pragma once
// The operation history box at the bottom of the panel: a header row and a scroll area with one
// line per history entry, each with its kind's icon and colour.

#include "session/state.h"
#include "updater_ui/panel_layout.h"

struct ImDrawList;
struct ImFont;

namespace launcher {

struct HistoryInput {
  const SessionState* state = nullptr;
  ImFont* font = nullptr;  // size 11
  Box box;
};

// Needs the panel's window to be the current one. True when the list scrolled to follow its newest
// entry: the scroll shows on the next frame, which should come at once.
bool draw_history(ImDrawList& panel_draw_list, const HistoryInput& input);

}  // namespace launcher
