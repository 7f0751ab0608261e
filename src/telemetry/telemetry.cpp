// The process-wide telemetry slot. Until sending is built this holds the off state for every DSN
// and the entry points behave as telemetry off does.

#include "telemetry/telemetry.h"

#include <mutex>

#include "common/build_settings.h"

namespace launcher {

namespace {
std::once_flag init_once;
}  // namespace

void telemetry_init(std::string_view tenant_slug) {
  std::call_once(init_once, [&] {
    (void)tenant_slug;
    (void)parse_dsn(SENTRY_DSN);
  });
}

bool telemetry_enabled() { return false; }
std::optional<std::filesystem::path> telemetry_spool_dir() { return std::nullopt; }
void flush_spool(const std::filesystem::path&) {}
void start_sender(std::function<void()>) {}
void telemetry_flush() {}
void capture_exception(std::string_view, std::string_view, std::string_view, bool, std::optional<std::string_view>) {}
void send_updater_error_event(std::string_view, std::string_view) {}
void telemetry_log(std::string_view, std::string_view) {}

}  // namespace launcher
