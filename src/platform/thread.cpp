/*
 * Runs a body on a POSIX thread and keeps its outcome in a State shared by the owner's handle and
 * the thread. spawn() fills the State and passes a heap-allocated reference to thread_main(),
 * which runs the body, records how it ended and wakes any waiter. The owner can poll, wait with a
 * limit, join, or drop the handle.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/crash.h"
#include "platform/os_thread.h"

namespace launcher::platform {

// `finished` and `abnormal` are atomic because the owner reads them while the thread may be
// writing. `started` and `joined` are plain: only the owner's side touches them, never
// thread_main().
struct ThreadHandle::State {
  std::string name;
  std::function<void()> body;
  SourceLocation where;
  pthread_t thread{};
  bool started = false;
  // Also set by detach(): it means the pthread_t has been given up and must not be joined or
  // detached again.
  bool joined = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> abnormal{false};
  // Signalled once when the body has ended, for owners that wait with a time limit.
  std::mutex end_mutex;
  std::condition_variable ended;
};

namespace {

thread_local std::string current_name;

void* thread_main(void* arg) {
  // The thread keeps its own reference, so a dropped handle does not free what it runs on.
  auto* holder = static_cast<std::shared_ptr<ThreadHandle::State>*>(arg);
  std::shared_ptr<ThreadHandle::State> state = std::move(*holder);
  delete holder;
  set_current_thread_name(state->name);
  try {
    state->body();
  } catch (const PanicUnwind&) {
    state->abnormal = true;  // the hooks ran at the panic site
  } catch (const std::exception& e) {
    state->abnormal = true;
    // The place reported is the one handed to spawn(), by default its call site, since a caught
    // exception does not tell where it was thrown.
    run_crash_hook(
        CrashInfo{state->where.file_name(), state->where.line(), state->where.column(), std::string(e.what())});
  } catch (...) {
    state->abnormal = true;
    run_crash_hook(CrashInfo{state->where.file_name(), state->where.line(), state->where.column(), std::nullopt});
  }
  // Destroys the body's captures on this thread before the end is announced, even if a handle
  // keeps the State alive longer.
  state->body = nullptr;
  {
    // Changing the flag under the mutex keeps the notification from slipping between a waiter's
    // check and its sleep. `abnormal` is settled earlier, so whoever sees `finished` also sees the
    // final outcome.
    std::lock_guard lock(state->end_mutex);
    state->finished = true;
  }
  state->ended.notify_all();
  return nullptr;
}

}  // namespace

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    // The thread held so far must be detached before its State is replaced, or nobody could
    // release its resources any more.
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() { detach(); }

void ThreadHandle::detach() {
  if (state_ && state_->started && !state_->joined) {
    pthread_detach(state_->thread);
    state_->joined = true;
  }
  state_.reset();
}

bool ThreadHandle::started() const { return state_ && state_->started; }
bool ThreadHandle::is_finished() const { return !state_ || state_->finished.load(); }
bool ThreadHandle::ended_abnormally() const { return !state_ || state_->abnormal.load(); }

bool ThreadHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->end_mutex);
  // The predicate covers a body that ended before this call as well as spurious wake-ups.
  return state_->ended.wait_for(lock, timeout, [&] { return state_->finished.load(); });
}

bool ThreadHandle::join() {
  if (!state_) return false;
  // A thread that never started has nothing to join, and a repeated call skips pthread_join; both
  // answer from the recorded outcome.
  if (state_->started && !state_->joined) {
    pthread_join(state_->thread, nullptr);
    state_->joined = true;
  }
  return !state_->abnormal.load();
}

ThreadHandle spawn(std::string name, std::size_t stack_size, std::function<void()> body, SourceLocation where) {
  auto state = std::make_shared<ThreadHandle::State>();
  state->name = std::move(name);
  state->body = std::move(body);
  state->where = where;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
    // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 24095 / 4096 = 5 pages, or
    // 20480 bytes.
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  auto* holder = new std::shared_ptr<ThreadHandle::State>(state);
  const int rc = pthread_create(&state->thread, &attr, thread_main, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took over the holder, so it is freed here. Setting both flags lets waits return at
    // once and makes join() report failure.
    delete holder;
    state->finished = true;
    state->abnormal = true;
    return ThreadHandle(std::move(state));
  }
  state->started = true;
  return ThreadHandle(std::move(state));
}

std::string current_thread_name() {
  if (!current_name.empty()) return current_name;
  return is_main_thread() ? "main" : "Unnamed";
}

void set_current_thread_name(std::string name) {
  current_name = std::move(name);
  if (!current_name.empty()) {
    // The system keeps at most 15 bytes; the full name stays in current_name.
    set_os_thread_name(current_name.substr(0, 15));
  }
}

}  // namespace launcher::platform
