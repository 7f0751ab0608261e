#include "platform/file.h"
#include "platform/process.h"

namespace launcher::platform {

namespace {
// Far above any command line the kernel accepts with the default stack limit.
constexpr std::size_t COMMAND_LINE_LIMIT = 64 * 1024 * 1024;
}  // namespace

std::vector<std::string> own_arguments() {
  const std::string all = read_whole_file("/proc/self/cmdline", COMMAND_LINE_LIMIT).value_or(std::string());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace launcher::platform
