#pragma once
// Packages: ZIP archives with one deflated entry, written beside their final name and renamed into
// place only after the archive has been read back and its entry matches what the list announces.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace launcher::publish {

struct PackageEntry {
  std::filesystem::path source;  // the file to pack
  std::string entry_name;        // the name inside the archive ("/"-separated)
  int64_t modified = 0;          // seconds since 1970, recorded as the entry's date and time
  uint64_t expected_size = 0;    // what the list says; the written entry must agree
  uint32_t expected_crc32 = 0;
  std::optional<uint32_t> unix_mode;  // recorded permission bits (the launcher executable's 0755)
};

// Writes `destination` (through "{destination}.tmp") and returns the archive's size in bytes.
Result<uint64_t, std::string> write_package(const PackageEntry& entry, const std::filesystem::path& destination);

}  // namespace launcher::publish
