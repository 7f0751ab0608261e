#pragma once
// The SHA-256 of a file on disk, for checking what an earlier run left behind.

#include <filesystem>
#include <optional>

#include "crypto/sha256.h"

namespace launcher {

// The digest of a file's content, read once through a fixed buffer and never through a link;
// nothing when it cannot be read.
std::optional<Sha256Digest> sha256_of_file(const std::filesystem::path& path);

}  // namespace launcher
