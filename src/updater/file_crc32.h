#pragma once
// The CRC-32 of an installed file, for the checks where size and time are not enough.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace launcher {

// The CRC-32 (as ZIP records it) of a regular file that is no link, or nothing when it cannot be
// opened or read whole.
std::optional<uint32_t> file_crc32(const std::filesystem::path& path);

}  // namespace launcher
