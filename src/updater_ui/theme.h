#pragma once
// The window's one look: palette, type sizes, shapes and spacing, independent of the system's
// light or dark appearance.

#include "session/state.h"

namespace launcher::theme {

inline constexpr Rgb PANEL_FILL{15, 17, 21};
inline constexpr Rgb BORDER{55, 65, 81};
inline constexpr Rgb BOX_FILL{31, 41, 55};
inline constexpr Rgb MUTED{156, 163, 175};
inline constexpr Rgb NOTICE_YELLOW{252, 211, 77};
inline constexpr Rgb SCROLL_HANDLE{75, 85, 99};
// The scroll bar background is premultiplied (16, 21, 28) at half opacity.
inline constexpr Rgb SCROLL_BACKGROUND_PREMULTIPLIED{16, 21, 28};
inline constexpr uint8_t SCROLL_BACKGROUND_ALPHA = 128;

inline constexpr Rgb CHECK_COLOR{16, 185, 129};
inline constexpr Rgb DOWNLOAD_COLOR{59, 130, 246};
inline constexpr Rgb ERROR_COLOR{239, 68, 68};
inline constexpr Rgb UPDATE_COLOR{245, 158, 11};
inline constexpr Rgb WARNING_COLOR{252, 211, 77};
inline constexpr Rgb INFO_COLOR{156, 163, 175};

Rgb history_kind_color(HistoryKind kind);

inline constexpr float TITLE_SIZE = 28;
inline constexpr float TITLE_WITH_LOGO_SIZE = 20;
inline constexpr float CARD_VALUE_SIZE = 18;
inline constexpr float PERCENT_SIZE = 16;
inline constexpr float PROGRESS_LABEL_SIZE = 14;
inline constexpr float STATUS_SIZE = 13;
inline constexpr float TRANSFER_SIZE = 12;
inline constexpr float SMALL_SIZE = 11;  // card labels, history header and entries

inline constexpr float BACKGROUND_ROUNDING = 16;
inline constexpr float CONTENT_INSET = 32;
inline constexpr float BOX_ROUNDING = 10;
inline constexpr float BAR_HEIGHT = 10;
inline constexpr float BAR_ROUNDING = 5;
inline constexpr float BOX_MARGIN = 16;
inline constexpr float HISTORY_MARGIN_LEFT = 16;
inline constexpr float HISTORY_MARGIN_RIGHT = 12;
inline constexpr float HISTORY_MARGIN_TOP = 12;
inline constexpr float HISTORY_MARGIN_BOTTOM = 8;
inline constexpr float OUTLINE_WIDTH = 1;
inline constexpr float ITEM_SPACING_X = 8;
inline constexpr float ITEM_SPACING_Y = 6;
inline constexpr float HISTORY_ROW_SPACING = 6;
inline constexpr float ICON_LABEL_SPACING = 5;

inline constexpr float SMALL_ICON_WIDTH = 12, SMALL_ICON_HEIGHT = 13;
inline constexpr float HISTORY_ICON_WIDTH = 12, HISTORY_ICON_HEIGHT = 14;
inline constexpr float NOTICE_ICON_WIDTH = 14, NOTICE_ICON_HEIGHT = 16;

inline constexpr float SCROLL_BAR_WIDTH = 6;
inline constexpr float SCROLL_HANDLE_MIN_LENGTH = 12;
inline constexpr float SCROLL_BAR_INNER_MARGIN = 4;
inline constexpr float SCROLL_HANDLE_ROUNDING = 3;

// Sets the toolkit's dark visuals and the spacing between items. Needs a current GUI context.
void apply_theme();

}  // namespace launcher::theme
