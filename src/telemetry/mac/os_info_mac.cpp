#include <unistd.h>

#include <string>

#include "common/text.h"
#include "platform/process.h"
#include "telemetry/config.h"
#include "telemetry/spool.h"

namespace launcher {

std::string read_os_version() {
  // The exit status is not looked at: whatever the tool printed is the version.
  auto output = platform::run_and_capture("/usr/bin/sw_vers", {"-productVersion"});
  if (!output) return "";
  return std::string(trim(utf8_lossy(output->standard_output)));
}

std::optional<std::filesystem::path> system_temp_dir() {
  char buffer[1024];
  const size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n == 0 || n > sizeof buffer) return std::nullopt;
  return std::filesystem::path(buffer);
}

// TMPDIR and the system's temporary folder are the user's own here; only the shared /tmp needs the
// user id in the name.
std::vector<SpoolFallback> spool_fallbacks() {
  const std::filesystem::path temp = user_temp_dir();
  std::string name = "quillbeck-sentry-launcher";
  if (temp == "/tmp") name += "-" + std::to_string(::geteuid());
  return {{temp / name, false}};
}

}  // namespace launcher
