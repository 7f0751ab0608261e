#pragma once
// What the launcher remembers about its own updates, beside the backup in "_update/_old": the
// version a restart is about to start, and the newest version that failed and must not be
// installed again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace launcher {

// Written durably before the swap; the restart turns it into the failed version on a rollback.
Result<void, std::string> note_pending_version(const std::filesystem::path& executable_path, std::string_view version);
std::optional<std::string> pending_version(const std::filesystem::path& executable_path);
void clear_pending_version(const std::filesystem::path& executable_path);
// Durable, so the restored launcher knows it at every later start.
Result<void, std::string> remember_failed_version(const std::filesystem::path& executable_path,
                                                  std::string_view version);
// The version parts of the newest failed version; nothing when none failed.
std::optional<std::vector<uint32_t>> failed_version(const std::filesystem::path& executable_path);

}  // namespace launcher
