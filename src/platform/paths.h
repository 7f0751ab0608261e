#pragma once
// Where the running launcher lives.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace launcher {

// The absolute, symlink-resolved path of the running executable. When resolving fails the
// unresolved path is returned; when the system cannot tell the path at all, an error text.
Result<std::filesystem::path, std::string> executable_path();
// The folder holding the executable.
Result<std::filesystem::path, std::string> executable_dir();
// executable_dir(), or "." when it cannot be determined.
std::filesystem::path base_dir();

namespace platform {
// The path as the system reports it, before resolving; an error text when it cannot.
Result<std::filesystem::path, std::string> raw_executable_path();
}  // namespace platform

}  // namespace launcher
