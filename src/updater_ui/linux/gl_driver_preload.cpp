#include "updater_ui/gl_driver_preload.h"

#include <dlfcn.h>

#include <cstddef>

namespace launcher {

namespace {

// Mesa's driver initialisation goes through the expat parser and LLVM's set-up.
constexpr std::size_t PRELOAD_STACK_SIZE = 2 * 1024 * 1024;

// Xlib and GLX by their shared-object names: GLFW opens them the same way, so nothing is loaded
// that the window would not load, and the launcher does not link against them.
constexpr const char* X11_LIBRARY = "libX11.so.6";
constexpr const char* GLX_LIBRARY = "libGLX.so.0";

struct XFunctions {
  int (*init_threads)() = nullptr;
  void* (*open_display)(const char*) = nullptr;
  int (*default_screen)(void*) = nullptr;
  int (*close_display)(void*) = nullptr;
  int (*free)(void*) = nullptr;
};

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

bool bind_x(void* library, XFunctions& x) {
  return bind(library, "XInitThreads", x.init_threads) && bind(library, "XOpenDisplay", x.open_display) &&
         bind(library, "XDefaultScreen", x.default_screen) && bind(library, "XCloseDisplay", x.close_display) &&
         bind(library, "XFree", x.free);
}

}  // namespace

GlDriverPreload::GlDriverPreload() {
  // GLFW links Xlib, so it is already loaded; without it there is no X11 window to prepare for.
  void* x11 = dlopen(X11_LIBRARY, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  XFunctions x;
  if (!x11 || !bind_x(x11, x)) {
    if (x11) dlclose(x11);
    return;
  }
  dlclose(x11);  // GLFW keeps it loaded
  // Two threads will talk to X servers: Xlib's locks are set up before either does.
  if (x.init_threads() == 0) return;
  thread_ = platform::spawn("gl-preload", PRELOAD_STACK_SIZE, [this] { run(); });
}

void GlDriverPreload::run() {
  void* x11 = dlopen(X11_LIBRARY, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (!x11) return;
  XFunctions x;
  void* display = bind_x(x11, x) ? x.open_display(nullptr) : nullptr;
  if (display) {
    void* glx = dlopen(GLX_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    void* (*get_fb_configs)(void*, int, int*) = nullptr;
    if (glx && bind(glx, "glXGetFBConfigs", get_fb_configs)) {
      // The first GLX request on a connection loads the vendor's driver and creates its screen.
      int count = 0;
      if (void* configs = get_fb_configs(display, x.default_screen(display), &count)) x.free(configs);
    }
    {
      std::unique_lock lock(mutex_);
      released_changed_.wait(lock, [this] { return released_; });
    }
    x.close_display(display);
    if (glx) dlclose(glx);
  }
  dlclose(x11);
}

}  // namespace launcher
