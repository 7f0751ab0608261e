#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace launcher::platform {

Result<std::filesystem::path, std::string> raw_executable_path() {
  // /proc/self/exe is the kernel's own link to the image; reading it gives the path without
  // following further links, which realpath() then resolves like on macOS.
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return unexpected(std::string(std::strerror(errno)));
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

}  // namespace launcher::platform
