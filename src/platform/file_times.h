#pragma once
// Modification times with the precision the engine compares at.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/result.h"

namespace launcher::platform {

// Modification time as seconds since 1970 with the fraction (negative before 1970), following
// symbolic links; nothing when it cannot be read.
std::optional<double> modification_time(const std::filesystem::path& path);
// Sets only the modification time (the access time is left as it is).
Result<void, std::error_code> set_modification_time(const std::filesystem::path& path, int64_t unix_seconds);

}  // namespace launcher::platform
