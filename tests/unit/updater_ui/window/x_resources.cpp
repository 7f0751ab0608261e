/*
 * Writes or deletes one string property on the root window over a connection opened for this call
 * alone; false means only that the display could not be opened.
 */
#include "x_resources.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace launcher::test {

bool set_x_resources(const std::string& display, const std::string& resources) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  if (resources.empty()) {
    XDeleteProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER);
  } else {
    XChangeProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  }
  // Waits until the server has handled the request, so a client started afterwards sees the
  // change.
  XSync(x, False);
  XCloseDisplay(x);
  return true;
}

}  // namespace launcher::test
