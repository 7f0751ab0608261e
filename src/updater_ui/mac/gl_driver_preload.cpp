#include "updater_ui/gl_driver_preload.h"

namespace launcher {

// On macOS the window's context comes from the system's OpenGL framework, which the launcher
// links: nothing is opened ahead of it.
GlDriverPreload::GlDriverPreload() = default;

void GlDriverPreload::run() {}

}  // namespace launcher
