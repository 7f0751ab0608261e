// Linux has no sw_vers; VERSION_ID of /etc/os-release stands in for the product version.

#include <unistd.h>

#include <string>

#include "common/text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "telemetry/config.h"
#include "telemetry/spool.h"

namespace launcher {

std::string read_os_version() {
  constexpr std::size_t OS_RELEASE_LIMIT = 64 * 1024;
  const auto text = platform::read_whole_file("/etc/os-release", OS_RELEASE_LIMIT);
  if (!text) return "";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view KEY = "VERSION_ID=";
    if (!line.starts_with(KEY)) continue;
    std::string_view value = trim(line.substr(KEY.size()));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(trim(utf8_lossy(value)));
  }
  return "";
}

std::optional<std::filesystem::path> system_temp_dir() { return std::nullopt; }

namespace {
constexpr std::string_view SPOOL_NAME = "quillbeck-sentry-launcher";

// The base folder variables count only with an absolute path.
std::optional<std::filesystem::path> absolute_from(const char* variable) {
  auto value = platform::environment(variable);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}
}  // namespace

// The user's own folders come before the shared temporary folder; there, the name carries the
// user id so that two users never meet in one folder.
std::vector<SpoolFallback> spool_fallbacks() {
  std::vector<SpoolFallback> fallbacks;
  if (auto runtime = absolute_from("XDG_RUNTIME_DIR")) fallbacks.push_back({*runtime / SPOOL_NAME, false});
  if (auto cache = absolute_from("XDG_CACHE_HOME")) {
    fallbacks.push_back({*cache / SPOOL_NAME, true});
  } else if (auto home = absolute_from("HOME")) {
    fallbacks.push_back({*home / ".cache" / SPOOL_NAME, true});
  }
  fallbacks.push_back({user_temp_dir() / (std::string(SPOOL_NAME) + "-" + std::to_string(::geteuid())), false});
  return fallbacks;
}

}  // namespace launcher
