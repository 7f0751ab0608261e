#pragma once
// The session's side of the launcher update's and the branding refresh's reporters: history,
// progress, error log and outcome for the one; header text, colours and redraws for the other.

#include "branding/refresh.h"
#include "self_update/self_update.h"
#include "session/state.h"

namespace launcher {

class SessionSelfUpdateReporter final : public SelfUpdateReporter {
 public:
  explicit SessionSelfUpdateReporter(SessionHandle session) : session_(std::move(session)) {}

  void push_history(std::string_view text, SelfUpdateNote kind) override;
  void set_progress(float fraction) override;
  void append_error_log(std::string_view line) override;
  void end_declined() override;
  void end_with_restart(const std::filesystem::path& backup_path) override;

 private:
  SessionHandle session_;
};

class SessionBrandingReporter final : public BrandingReporter {
 public:
  explicit SessionBrandingReporter(SessionHandle session) : session_(std::move(session)) {}

  void show_header(std::string_view text, Rgb primary, Rgb secondary, Rgb accent) override;
  void logo_changed() override;

 private:
  SessionHandle session_;
};

}  // namespace launcher
