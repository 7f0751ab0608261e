#pragma once
// The X resources of a test's X server, as xrdb sets them: GLFW reads its content scale from
// "Xft.dpi" there when it starts. Kept apart because Xlib's macros clash with other headers.

#include <string>

namespace launcher::test {

// Replaces the resources on the display's root window; an empty text removes them.
bool set_x_resources(const std::string& display, const std::string& resources);

}  // namespace launcher::test
