// Linux has no sw_vers; VERSION_ID of /etc/os-release stands in for the product version.

#include <string>

#include "common/text.h"
#include "platform/file.h"
#include "telemetry/config.h"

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

}  // namespace launcher
