#pragma once
// Threads are started only through spawn(): it names the thread for crash reports, catches
// anything that escapes the body (running the crash hooks for it) and lets the owner ask whether
// the thread has finished and whether it ended abnormally. Dropping a handle detaches the thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/source_location.h"

namespace launcher::platform {

class ThreadHandle {
 public:
  struct State;

  ThreadHandle() = default;
  explicit ThreadHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle();

  // False when the thread could not be created (it then counts as finished abnormally).
  bool started() const;
  bool is_finished() const;
  // True when the body ended by a panic or an exception, or never started.
  bool ended_abnormally() const;
  // Waits for the thread; returns true when it ended normally. A handle can be joined once.
  bool join();
  // Waits until the thread's body has finished or `timeout` has passed; true when it has finished.
  // The thread may still be releasing its thread-local state then; join() waits for that too.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  void detach();
  std::shared_ptr<State> state_;
};

ThreadHandle spawn(std::string name, std::size_t stack_size, std::function<void()> body,
                   SourceLocation where = SourceLocation::current());

// The current thread's name: the one given to spawn(), else "main" on the main thread and
// "Unnamed" on any other.
std::string current_thread_name();
void set_current_thread_name(std::string name);
bool is_main_thread();

}  // namespace launcher::platform
