#include <unistd.h>

#include <string>

#include "common/text.h"
#include "platform/process.h"
#include "telemetry/config.h"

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

}  // namespace launcher
