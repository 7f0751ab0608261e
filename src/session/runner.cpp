#include "session/runner.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/guarded.h"
#include "local_logs/local_logs.h"
#include "platform/file_lock.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "self_update/self_update.h"
#include "session/lock_holder.h"
#include "telemetry/telemetry.h"

namespace launcher {

namespace {

constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024;
constexpr std::string_view WINDOW_FAILED = "Güncelleme penceresi açılamadı: {}";

// Redraw requests arrive from any thread; they reach the window only while it has set a target.
class RedrawRelay {
 public:
  void set(std::function<void()> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }
  void wake() {
    std::lock_guard lock(mutex_);
    if (target_) target_();
  }

 private:
  std::mutex mutex_;
  std::function<void()> target_;
};

// Wakes whoever waits for the session: every state change and the worker's end count as news.
class SessionSignal {
 public:
  struct Seen {
    uint64_t changes = 0;
    bool worker_ended = false;
  };

  Seen seen() const {
    std::lock_guard lock(mutex_);
    return {changes_, worker_ended_};
  }
  void changed() {
    {
      std::lock_guard lock(mutex_);
      ++changes_;
    }
    news_.notify_all();
  }
  void worker_ended() {
    {
      std::lock_guard lock(mutex_);
      worker_ended_ = true;
      ++changes_;
    }
    news_.notify_all();
  }
  // Returns once something happened after `seen` was taken.
  void wait_past(const Seen& seen) const {
    std::unique_lock lock(mutex_);
    news_.wait(lock, [&] { return changes_ != seen.changes; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable news_;
  uint64_t changes_ = 0;
  bool worker_ended_ = false;
};

// Tells the signal that the worker's body is over, however it ended (a crash unwinds through it).
struct WorkerEndNotice {
  std::shared_ptr<SessionSignal> signal;
  ~WorkerEndNotice() { signal->worker_ended(); }
};

class SessionRunner final : public SessionLink {
 public:
  SessionRunner(SessionRunConfig config, WorkerBody worker)
      : config_(std::move(config)),
        worker_(std::move(worker)),
        lock_(config_.lock_fd),
        appearance_(load_appearance(branding_dir(config_.base_dir))) {
    session_ = SessionHandle::create(initial_session_state(appearance_), redraw(), std::chrono::steady_clock::now());
  }

  SessionHandle session(std::chrono::steady_clock::time_point started_at) const override {
    return session_.rebind(redraw(), started_at);
  }
  void set_redraw(std::function<void()> target) override { relay_->set(std::move(target)); }
  void first_frame_shown(std::chrono::steady_clock::time_point started_at) override {
    if (worker_started_) return;
    // Without a worker the window keeps showing the first state until the user closes it.
    start_worker(session(started_at), appearance_, branding_result_);
  }
  void close_requested() override { stop_.request_stop(); }

  LauncherOutcome run(const WindowOpener& open_window) {
    Result<WindowClosed, std::string> closed = open_window(*this, *branding_result_);
    relay_->set({});  // whatever the window left behind is gone with it
    if (closed) return after_window_closed(*closed);

    const std::string text = fmt::format(WINDOW_FAILED, closed.error());
    write_startup_error(text);
    telemetry_log(text, history_kind_word(HistoryKind::Warning));
    if (worker_started_) return after_window_closed(std::nullopt);
    return run_headless();
  }

 private:
  SessionHandle::Redraw redraw() const {
    return [relay = relay_, signal = signal_] {
      signal->changed();
      relay->wake();
    };
  }

  void start_worker(SessionHandle session, std::optional<Appearance> branding_job,
                    std::shared_ptr<BrandingResult> branding_result) {
    worker_started_ = true;
    // After the first frame: the window's drivers made their large blocks under glibc's own bound.
    platform::settle_allocator();
    WorkerConfig config{config_.base_url,   config_.base_dir,  config_.executable_path,   std::move(branding_job),
                        std::move(session), stop_.get_token(), std::move(branding_result)};
    platform::ThreadHandle thread =
        platform::spawn("session-worker", WORKER_STACK_SIZE,
                        [worker = worker_, config = std::move(config), signal = signal_]() mutable {
                          const WorkerEndNotice notice{signal};
                          worker(std::move(config));
                        });
    if (thread.started()) {
      worker_thread_ = std::move(thread);
      // Holding the lock with a running session: a launcher that restarted into this one may go.
      confirm_restart();
    } else {
      signal_->worker_ended();
    }
  }

  // A worker still running after `limit` is left to itself; dropping the handle detaches it. One
  // whose body has ended is joined, so its thread-local state is gone before the launcher goes on.
  void wait_for_worker(std::chrono::milliseconds limit) {
    if (!worker_thread_) return;
    if (worker_thread_->wait_for(limit)) (void)worker_thread_->join();
    worker_thread_.reset();
  }

  // The window has closed, by itself for `decided` or by the user.
  LauncherOutcome after_window_closed(const WindowClosed& decided) {
    if (decided && decided->kind == SessionOutcome::Kind::LaunchGame) {
      if (const auto fd = lock_.take()) return LauncherOutcome::launch_game(*fd);
    }

    stop_.request_stop();
    wait_for_worker(config_.worker_wait);

    LauncherOutcome outcome = LauncherOutcome::exit();
    if (decided && decided->kind == SessionOutcome::Kind::Restart) {
      outcome = LauncherOutcome::restart(decided->backup_path);
    } else if (const auto state = session_.snapshot(); state && state->outcome.kind == SessionOutcome::Kind::Restart) {
      outcome = LauncherOutcome::restart(state->outcome.backup_path);
    }
    lock_.release();
    return outcome;
  }

  // No window: the worker runs at once and the outcome is taken as soon as it is final.
  LauncherOutcome run_headless() {
    const std::optional<int> fd = lock_.take();
    start_worker(session_.rebind(redraw(), std::chrono::steady_clock::now()), std::nullopt,
                 std::make_shared<BrandingResult>());
    const SessionOutcome outcome = final_outcome();
    wait_for_worker(config_.worker_end_grace);

    if (outcome.kind == SessionOutcome::Kind::LaunchGame && fd) return LauncherOutcome::launch_game(*fd);
    // The new launcher of a restart takes the lock itself.
    if (fd) platform::close_descriptor(*fd);
    if (outcome.kind == SessionOutcome::Kind::Restart) return LauncherOutcome::restart(outcome.backup_path);
    return LauncherOutcome::exit();
  }

  // Waits for the first final outcome; Pending when the worker ended without one, Failed when the
  // state cannot be read.
  SessionOutcome final_outcome() const {
    for (;;) {
      // Taken before the state is read, so news after the read ends the wait below.
      const SessionSignal::Seen seen = signal_->seen();
      const auto state = session_.snapshot();
      if (!state) return SessionOutcome::failed();
      if (state->outcome.kind != SessionOutcome::Kind::Pending) return state->outcome;
      // The worker's end was seen before this read, so an outcome it wrote is in it.
      if (seen.worker_ended) return state->outcome;
      signal_->wait_past(seen);
    }
  }

  SessionRunConfig config_;
  WorkerBody worker_;
  LockHolder lock_;
  Appearance appearance_;
  std::shared_ptr<RedrawRelay> relay_ = std::make_shared<RedrawRelay>();
  std::shared_ptr<SessionSignal> signal_ = std::make_shared<SessionSignal>();
  std::shared_ptr<BrandingResult> branding_result_ = std::make_shared<BrandingResult>();
  SessionHandle session_;
  std::stop_source stop_;
  std::optional<platform::ThreadHandle> worker_thread_;
  bool worker_started_ = false;
};

}  // namespace

SessionState initial_session_state(const Appearance& appearance) {
  SessionState state;
  if (appearance.title) state.subtitle = *appearance.title;
  if (appearance.primary) state.primary_color = *appearance.primary;
  if (appearance.secondary) state.secondary_color = *appearance.secondary;
  if (appearance.accent) state.accent_color = *appearance.accent;
  return state;
}

LauncherOutcome run_session(SessionRunConfig config, const WindowOpener& open_window, const WorkerBody& worker) {
  SessionRunner runner(std::move(config), worker);
  return runner.run(open_window);
}

}  // namespace launcher
