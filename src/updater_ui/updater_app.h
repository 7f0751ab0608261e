#pragma once
// The window's application object: the frame logic that starts the worker, follows the session's
// outcome and keeps the transfer figures current, and the panel drawing from a state copy.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "branding/appearance.h"
#include "common/guarded.h"
#include "platform/thread.h"
#include "session/state.h"
#include "session/worker.h"
#include "updater_ui/lock_holder.h"
#include "updater_ui/panel.h"
#include "updater_ui/transfer_figures.h"

namespace launcher {

using WorkerEntry = std::function<void(WorkerConfig)>;
using WorkerSlot = Guarded<std::optional<platform::ThreadHandle>>;
using WindowResultSlot = Guarded<std::optional<SessionOutcome>>;

inline constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024;

// The session objects created before the window opens and kept after it has closed.
struct SessionObjects {
  SessionHandle session;
  std::shared_ptr<StopFlag> stop_requested = std::make_shared<StopFlag>(false);
  std::shared_ptr<LockHolder> lock;
  std::shared_ptr<WindowResultSlot> window_result = std::make_shared<WindowResultSlot>();
  std::shared_ptr<WorkerSlot> worker_handle = std::make_shared<WorkerSlot>();
  std::shared_ptr<BrandingResult> branding_result = std::make_shared<BrandingResult>();
};

// The session state a start begins with: the cached appearance over the defaults.
SessionState initial_session_state(const Appearance& appearance);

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

struct AppConfig {
  std::string base_url;
  std::filesystem::path game_dir;
  std::filesystem::path executable_path;
  std::optional<Appearance> branding_job;
};

class UpdaterApp {
 public:
  // `session` is the window's handle (its redraw wakes the window; started_at is now).
  UpdaterApp(AppConfig config, SessionHandle session, const SessionObjects& shared, WorkerEntry worker);

  void frame_logic(std::chrono::steady_clock::time_point now, WindowControl& window,
                   std::string_view decimal_separator);
  HeaderRequests draw_panel(const PanelFonts& fonts, std::optional<LogoImage> logo) const;

  bool worker_started() const { return worker_started_; }
  int raise_stage() const { return raise_stage_; }
  const SessionHandle& session() const { return session_; }

 private:
  void start_worker();

  std::string base_url_;
  std::filesystem::path game_dir_;
  std::filesystem::path executable_path_;
  TransferFigures figures_;
  std::optional<Appearance> branding_job_;
  SessionHandle session_;
  std::optional<std::chrono::steady_clock::time_point> hidden_at_;
  std::shared_ptr<StopFlag> stop_requested_;
  std::shared_ptr<BrandingResult> branding_result_;
  std::shared_ptr<WorkerSlot> worker_handle_;
  std::shared_ptr<WindowResultSlot> window_result_;
  WorkerEntry worker_;
  bool worker_started_ = false;
  int raise_stage_ = 0;
};

}  // namespace launcher
