/*
 * Lets the preload thread finish: the destructor sets the flag through release() before joining,
 * if it started.
 */
#include "updater_ui/gl_driver_preload.h"

namespace launcher {

GlDriverPreload::~GlDriverPreload() {
  release();
  if (thread_.started()) thread_.join();
}

void GlDriverPreload::release() {
  {
    const std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
  }
  released_changed_.notify_all();
}

}  // namespace launcher
