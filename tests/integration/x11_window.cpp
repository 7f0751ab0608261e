/*
 * Finds a process's window on an X display and asks it to close, using plain Xlib requests. A
 * search walks the root window's direct children and takes the first one that carries the wanted
 * process id and accepts a delete message; waiting repeats that search until the window is
 * viewable. The id found this way is what a close request takes. Without a connection, searches
 * find nothing and close requests return false.
 */
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace launcher::test {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// The window may go away between two requests; Xlib's default handler would end the test process.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Empty when the property is missing, has another type or does not hold exactly one value.
std::optional<long> property_cardinal(Display* d, Window w, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<long> value;
  // Xlib hands out format 32 data as an array of long, even where long has 64 bits, so the cast
  // must not be to a 32-bit type.
  if (data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) value = *reinterpret_cast<long*>(data);
  if (data != nullptr) XFree(data);
  return value;
}

bool accepts_delete(Display* d, Window w) {
  const Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(d, w, &protocols, &count) != 0) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == wm_delete;
    XFree(protocols);
  }
  return found;
}

}  // namespace

// The error handler is process-wide, not tied to this connection. A failed open leaves display_
// null.
X11Client::X11Client(const std::string& display) {
  XSetErrorHandler(ignore_errors);
  display_ = XOpenDisplay(display.c_str());
}

X11Client::~X11Client() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::optional<WindowView> X11Client::window_of(pid_t pid) {
  if (display_ == nullptr) return std::nullopt;
  Display* d = dpy(display_);
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<WindowView> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    const Window w = children[i];
    // An empty optional never equals pid, so windows without the property are skipped here too.
    if (property_cardinal(d, w, net_wm_pid) != pid || !accepts_delete(d, w)) continue;
    XWindowAttributes attributes{};
    // Zero means the request failed, for instance because the window has just gone.
    if (XGetWindowAttributes(d, w, &attributes) == 0) continue;
    WindowView view;
    view.id = w;
    view.width = attributes.width;
    view.height = attributes.height;
    view.viewable = attributes.map_state == IsViewable;
    char* name = nullptr;
    if (XFetchName(d, w, &name) != 0 && name != nullptr) {
      view.title = name;
      XFree(name);
    }
    found = view;
  }
  if (children != nullptr) XFree(children);
  return found;
}

// A window that exists but is not yet mapped keeps the loop going. With seconds at 0 the result is
// empty without a single look.
std::optional<WindowView> X11Client::wait_for_window(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto view = window_of(pid); view && view->viewable) return view;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool X11Client::request_close(unsigned long window) {
  if (display_ == nullptr) return false;
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(d, window, False, NoEventMask, &event);
  // XSendEvent only queues the request; XSync pushes it out and waits until the server has
  // processed it. A true result does not mean that the window has closed.
  XSync(d, False);
  return sent != 0;
}

}  // namespace launcher::test
