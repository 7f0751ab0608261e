#pragma once
// The UI font's bytes, generated into the build folder from the build machine's font file.

#include <cstddef>

namespace launcher {

extern const unsigned char EMBEDDED_UI_FONT[];
extern const std::size_t EMBEDDED_UI_FONT_SIZE;

}  // namespace launcher
