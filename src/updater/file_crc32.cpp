/*
 * Folds a file into its checksum chunk by chunk through one reused buffer, so memory use stays
 * fixed whatever the file's size.
 */
#include "updater/file_crc32.h"

#include <isa-l/crc.h>

#include <vector>

#include "platform/file.h"

namespace launcher {

namespace {
constexpr std::size_t READ_CHUNK = 1 << 18;
}  // namespace

std::optional<uint32_t> file_crc32(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
  if (!file) return std::nullopt;
  std::vector<unsigned char> buffer(READ_CHUNK);
  uint32_t crc = 0;
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    // The library inverts the value on entry and exit, so 0 starts the sum, each result seeds the
    // next chunk, and an empty file gives 0.
    crc = crc32_gzip_refl(crc, buffer.data(), *n);
  }
  return crc;
}

}  // namespace launcher
