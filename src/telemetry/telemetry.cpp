// The process-wide telemetry slot: uninitialised, then off (no valid DSN) or on for the rest of
// the process.

#include "telemetry/telemetry.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/build_settings.h"
#include "platform/crash.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "telemetry/config.h"
#include "telemetry/events.h"
#include "telemetry/limiter.h"
#include "telemetry/log_records.h"
#include "telemetry/spool.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

std::mutex init_mutex;
bool initialised = false;
std::atomic<const TelemetryConfig*> current_config{nullptr};
// Every configuration ever made stays reachable until the process ends: detached senders may still
// read one after a test reset replaced it.
std::vector<const TelemetryConfig*>& configs_made() {
  static auto* made = new std::vector<const TelemetryConfig*>();
  return *made;
}
// The hook telemetry replaced, kept so tests can put it back.
std::optional<platform::CrashHook> replaced_hook;

void install_panic_hook() {
  platform::CrashHook previous = platform::take_crash_hook();
  replaced_hook = previous;
  platform::set_crash_hook([previous = std::move(previous)](const platform::CrashInfo& info) {
    report_panic(info);
    if (previous) previous(info);
  });
}

}  // namespace

const TelemetryConfig* telemetry_config() { return current_config.load(std::memory_order_acquire); }

fs::path user_temp_dir() {
  if (auto tmpdir = platform::environment("TMPDIR"); tmpdir && !tmpdir->empty()) return fs::path(*tmpdir);
  if (auto system = system_temp_dir()) return *system;
  return fs::path("/tmp");
}

std::optional<fs::path> choose_spool_dir(const fs::path& base_dir) {
  const fs::path in_launcher_folder = base_dir / "Logs" / "sentry-launcher";
  if (usable_spool_dir(in_launcher_folder, true)) return in_launcher_folder;
  for (const SpoolFallback& fallback : spool_fallbacks()) {
    if (usable_spool_dir(fallback.dir, fallback.create_parents)) return fallback.dir;
  }
  return std::nullopt;
}

void telemetry_init(std::string_view tenant_slug) { telemetry_init_with(SENTRY_DSN, tenant_slug, base_dir()); }

void telemetry_init_with(std::string_view dsn, std::string_view tenant_slug, const fs::path& base_dir) {
  std::lock_guard lock(init_mutex);
  if (initialised) return;
  initialised = true;
  const std::optional<DsnParts> parts = parse_dsn(dsn);
  if (!parts) return;  // off: no folder, no hook, no thread

  // Sender threads create their own handles; the library's global set-up must come first.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto* config = new TelemetryConfig{parts->store_url,         parts->envelope_url, parts->public_key,
                                     std::string(tenant_slug), read_os_version(),   choose_spool_dir(base_dir)};
  configs_made().push_back(config);
  current_config.store(config, std::memory_order_release);
  if (config->spool_dir) prepare_signal_crash_spool(*config->spool_dir);
  install_panic_hook();
}

bool telemetry_enabled() { return telemetry_config() != nullptr; }

std::optional<fs::path> telemetry_spool_dir() {
  const TelemetryConfig* config = telemetry_config();
  if (config == nullptr) return std::nullopt;
  return config->spool_dir;
}

void reset_telemetry_for_tests() {
  std::lock_guard lock(init_mutex);
  initialised = false;
  current_config.store(nullptr, std::memory_order_release);
  platform::clear_signal_report_folder(platform::SignalReportSlot::TELEMETRY_SPOOL);
  if (replaced_hook) {
    platform::set_crash_hook(std::move(*replaced_hook));
    replaced_hook.reset();
  }
  reset_limiter_state();
  clear_breadcrumbs();
  reset_log_clock();
}

}  // namespace launcher
