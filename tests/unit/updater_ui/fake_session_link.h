#pragma once
// A session link standing in for the runner: it records what the window reports and forwards the
// session's redraw requests to whatever the window installed.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "session/session_link.h"

namespace launcher::test {

class FakeSessionLink final : public SessionLink {
 public:
  FakeSessionLink() : handle_(SessionHandle::create({}, [redraw = redraw_] { redraw->wake(); })) {}

  SessionHandle session(std::chrono::steady_clock::time_point started_at) const override {
    return handle_.rebind([redraw = redraw_] { redraw->wake(); }, started_at);
  }
  void set_redraw(std::function<void()> redraw) override {
    redraw_->set(std::move(redraw));
    ++redraw_changes;
  }
  void first_frame_shown(std::chrono::steady_clock::time_point started_at) override {
    ++first_frames;
    first_frame_started_at = started_at;
    if (on_first_frame) on_first_frame(handle_);
  }
  void close_requested() override { ++close_requests; }

  // The session as a worker would see it.
  const SessionHandle& handle() const { return handle_; }
  bool redraw_set() const { return redraw_->set_now(); }

  int first_frames = 0;
  int close_requests = 0;
  int redraw_changes = 0;
  std::optional<std::chrono::steady_clock::time_point> first_frame_started_at;
  std::function<void(const SessionHandle&)> on_first_frame;

 private:
  struct Redraw {
    std::mutex mutex;
    std::function<void()> target;
    void set(std::function<void()> t) {
      std::lock_guard lock(mutex);
      target = std::move(t);
    }
    void wake() {
      std::lock_guard lock(mutex);
      if (target) target();
    }
    bool set_now() {
      std::lock_guard lock(mutex);
      return static_cast<bool>(target);
    }
  };
  std::shared_ptr<Redraw> redraw_ = std::make_shared<Redraw>();
  SessionHandle handle_;
};

}  // namespace launcher::test
