// Linux has no sw_vers; VERSION_ID of /etc/os-release stands in for the product version.

#include <fstream>
#include <string>

#include "common/text.h"
#include "telemetry/config.h"

namespace launcher {

std::string read_os_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view KEY = "VERSION_ID=";
    if (!line.starts_with(KEY)) continue;
    std::string_view value = trim(std::string_view(line).substr(KEY.size()));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(trim(utf8_lossy(value)));
  }
  return "";
}

std::optional<std::filesystem::path> system_temp_dir() { return std::nullopt; }

}  // namespace launcher
