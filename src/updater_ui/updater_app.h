#pragma once
// The window's application object: the frame logic that reports a close to the session, follows the session's outcome
// and keeps the transfer figures current, and the panel drawing from a state copy.

#include <chrono>
#include <optional>
#include <string_view>

#include "session/session_link.h"
#include "session/state.h"
#include "updater_ui/panel.h"
#include "updater_ui/transfer_figures.h"

namespace launcher {

// What the frame logic asks of the window.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool close_requested() const = 0;
  virtual void request_close() = 0;
  virtual void set_floating(bool floating) = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
};

class UpdaterApp {
 public:
  // `started_at`: when the window became ready; the elapsed time counts from it.
  UpdaterApp(SessionLink& link, std::chrono::steady_clock::time_point started_at);

  void frame_logic(std::chrono::steady_clock::time_point now, WindowControl& window,
                   std::string_view decimal_separator);
  HeaderRequests draw_panel(const PanelFonts& fonts, std::optional<LogoImage> logo) const;
  // A frame is on the screen. The first one starts the session: until it is up, nothing competes
  // with the window for the processor or the dynamic loader.
  void frame_presented();

  // The first frame has been presented and reported.
  bool first_frame_done() const { return first_frame_done_; }
  int raise_stage() const { return raise_stage_; }
  const SessionHandle& session() const { return session_; }
  // The final outcome the window closed itself for; nothing when the user closed it.
  const WindowClosed& decided() const { return decided_; }

 private:
  SessionLink& link_;
  std::chrono::steady_clock::time_point started_at_;
  SessionHandle session_;
  TransferFigures figures_;
  std::optional<std::chrono::steady_clock::time_point> hidden_at_;
  WindowClosed decided_;
  bool first_frame_done_ = false;
  int raise_stage_ = 0;
};

}  // namespace launcher
