#pragma once
// Guarded<T>: a value behind a mutex that remembers when a locked section was left by an
// exception. From then on the guard is poisoned: changes are skipped and reads report nothing,
// so a thread that died mid-update cannot leave half a change visible to the others.

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace launcher {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(T&) under the lock. Returns false (and runs nothing) when the guard is poisoned.
  // An exception leaving fn poisons the guard and propagates to the caller.
  template <class F>
  bool update(F&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  // Runs fn(const T&) under the lock and returns its result; nothing when poisoned.
  template <class F>
  auto read(F&& fn) const -> std::optional<std::invoke_result_t<F, const T&>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return std::forward<F>(fn)(static_cast<const T&>(value_));
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  std::optional<T> copy() const {
    return read([](const T& v) { return v; });
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // Like update(), but runs fn even on a poisoned guard. For the few places whose rules say a
  // poisoned lock is still taken and used.
  template <class F>
  void update_even_if_poisoned(F&& fn) {
    std::lock_guard lock(mutex_);
    std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  mutable bool poisoned_ = false;
};

}  // namespace launcher
