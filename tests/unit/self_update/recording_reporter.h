/*
 * Stores what an update reports so that a test can compare it afterwards. The overrides write and
 * the const getters copy under one mutex, so reading is possible while another thread still
 * reports. Each getter locks separately, so two results may come from different moments.
 */
#pragma once
// A SelfUpdateReporter that keeps every call, for the launcher update's tests.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "self_update/self_update.h"

namespace launcher::test {

struct NoteLine {
  std::string text;
  SelfUpdateNote kind;
  bool operator==(const NoteLine&) const = default;
};

class RecordingSelfUpdateReporter final : public SelfUpdateReporter {
 public:
  void push_history(std::string_view text, SelfUpdateNote kind) override {
    std::lock_guard lock(mutex_);
    history_.push_back({std::string(text), kind});
  }
  void set_progress(float fraction) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(fraction);
  }
  void append_error_log(std::string_view line) override {
    std::lock_guard lock(mutex_);
    error_log_.emplace_back(line);
  }
  // Counts as well as setting the flag, because the flag alone looks the same after a second call.
  void end_declined() override {
    std::lock_guard lock(mutex_);
    ++endings_;
    declined_ = true;
  }
  // A repeated call replaces the path, and only the count shows that it happened.
  void end_with_restart(const std::filesystem::path& backup_path) override {
    std::lock_guard lock(mutex_);
    ++endings_;
    restart_from_ = backup_path;
  }

  std::vector<NoteLine> history() const { return locked(history_); }
  std::vector<float> progress() const { return locked(progress_); }
  std::vector<std::string> error_log() const { return locked(error_log_); }
  bool declined() const { return locked(declined_); }
  std::optional<std::filesystem::path> restart_from() const { return locked(restart_from_); }
  // How often the session was ended, by either call; never more than once.
  int endings() const { return locked(endings_); }

 private:
  // Takes a reference so that the member is first read under the lock, and returns a copy made
  // before the lock is released.
  template <typename T>
  T locked(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  std::vector<NoteLine> history_;
  std::vector<float> progress_;
  std::vector<std::string> error_log_;
  bool declined_ = false;
  std::optional<std::filesystem::path> restart_from_;
  int endings_ = 0;
};

}  // namespace launcher::test
