/*
 * Asks dyld for the program's path twice: first for the buffer size it needs, then for the text.
 */
#include <mach-o/dyld.h>

#include <cstring>

#include "platform/paths.h"

namespace launcher::platform {

Result<std::filesystem::path, std::string> raw_executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return unexpected(std::string("_NSGetExecutablePath failed"));
  }
  // Cuts off the terminating null, which would otherwise become part of the path.
  buffer.resize(std::strlen(buffer.c_str()));
  return std::filesystem::path(buffer);
}

}  // namespace launcher::platform
