#pragma once
// The GL driver opened on a thread of its own while the main thread starts the window system.
//
// Creating the window's context first loads the driver (with Mesa: its libraries, libLLVM among
// them, their relocations and the compiler's one-time set-up), about 30 ms before a frame can be
// drawn, and the main thread has nothing else to do meanwhile. The preload opens a connection of
// its own to the X server and asks it for its GL configurations, which loads the driver into the
// process; the window's context then finds it loaded. The connection stays open until release(),
// so the driver is not unloaded before the window's own connection holds it. Where the window
// system is not X11, or anything is missing, it does nothing.

#include <condition_variable>
#include <mutex>

#include "platform/thread.h"

namespace launcher {

class GlDriverPreload {
 public:
  GlDriverPreload();
  // Releases and waits for the thread.
  ~GlDriverPreload();
  GlDriverPreload(const GlDriverPreload&) = delete;
  GlDriverPreload& operator=(const GlDriverPreload&) = delete;

  // The window's context exists: the preload's connection may close.
  void release();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  platform::ThreadHandle thread_;
};

}  // namespace launcher
