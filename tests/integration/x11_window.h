#pragma once
// What a window manager would see of a program's window on a private X server, and its close
// request: a WM_DELETE_WINDOW message, the same one a title bar's close button sends.

#include <sys/types.h>

#include <optional>
#include <string>

namespace launcher::test {

struct WindowView {
  unsigned long id = 0;
  std::string title;  // WM_NAME
  int width = 0;
  int height = 0;
  bool viewable = false;  // mapped (not hidden)
};

class X11Client {
 public:
  explicit X11Client(const std::string& display);  // ":N"
  ~X11Client();
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  bool connected() const { return display_ != nullptr; }
  // The top-level window the process opened (by its _NET_WM_PID) that accepts WM_DELETE_WINDOW.
  std::optional<WindowView> window_of(pid_t pid);
  // Waits up to `seconds` for that window to be shown.
  std::optional<WindowView> wait_for_window(pid_t pid, int seconds);
  bool request_close(unsigned long window);

 private:
  void* display_ = nullptr;  // Display*, kept out of the header so Xlib's macros stay out of the tests
};

}  // namespace launcher::test
