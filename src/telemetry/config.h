#pragma once
// The process-wide telemetry configuration: built once by telemetry_init, read without locking
// afterwards.

#include <filesystem>
#include <optional>
#include <string>

namespace launcher {

struct TelemetryConfig {
  std::string store_url;
  std::string envelope_url;
  std::string public_key;
  std::string tenant;
  std::string os_version;
  std::optional<std::filesystem::path> spool_dir;
};

// The configuration while telemetry is on; nullptr while it is off or not yet initialised. The
// object stays valid for the rest of the process, so sender threads may keep the pointer.
const TelemetryConfig* telemetry_config();

// The first usable of `base_dir`/Logs/sentry-launcher and the private fallbacks of spool.h (on
// Linux $XDG_RUNTIME_DIR, $XDG_CACHE_HOME or ~/.cache, then a per-user name in the temporary
// folder): a folder of this user, no link, in which an empty ".write-test" can be made and removed.
std::optional<std::filesystem::path> choose_spool_dir(const std::filesystem::path& base_dir);
// TMPDIR, else the per-user temporary folder the system reports, else "/tmp".
std::filesystem::path user_temp_dir();

// The system version for the "os" context (the trimmed product version; empty when unknown).
std::string read_os_version();
// The per-user temporary folder the system reports, where it has one.
std::optional<std::filesystem::path> system_temp_dir();

// For tests: back to the uninitialised slot with fresh limiter, breadcrumbs and log clock, and the
// crash hook that telemetry replaced put back. Sender threads still running keep their old
// configuration.
void reset_telemetry_for_tests();

}  // namespace launcher
