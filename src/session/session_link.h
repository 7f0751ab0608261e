#pragma once
// What the window holds of a running session: the state to draw, where the session's redraw
// requests go, and two reports back (the first frame is up, the user asked to close). Starting,
// stopping and waiting for the session stay with whoever runs it.

#include <chrono>
#include <functional>
#include <optional>

#include "session/state.h"

namespace launcher {

class SessionLink {
 public:
  virtual ~SessionLink() = default;

  // The shared session, its elapsed time counting from `started_at`. Its redraw requests reach
  // whatever set_redraw() installed.
  virtual SessionHandle session(std::chrono::steady_clock::time_point started_at) const = 0;
  // Called from any thread on every state change while set; empty: the changes reach no window.
  virtual void set_redraw(std::function<void()> redraw) = 0;
  // The window's first frame is up: the session starts, its clock counting from `started_at`.
  virtual void first_frame_shown(std::chrono::steady_clock::time_point started_at) = 0;
  // The window system asked to close the window; the window closes at the end of the frame.
  virtual void close_requested() = 0;
};

// What a window tells when it has closed: the final outcome it closed itself for, if any.
using WindowClosed = std::optional<SessionOutcome>;

}  // namespace launcher
