/*
 * Feeds the file to the hash one 256 KiB buffer at a time, so memory use does not grow with the
 * file's size.
 */
#include "updater/file_sha256.h"

#include <vector>

#include "platform/file.h"

namespace launcher {

std::optional<Sha256Digest> sha256_of_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
  if (!file) return std::nullopt;
  constexpr std::size_t BUFFER_SIZE = 262144;
  std::vector<char> buffer(BUFFER_SIZE);
  Sha256 hash;
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    // A read error gives no digest rather than one of a partial file.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hash.add(buffer.data(), *n);
  }
  return hash.finish();
}

}  // namespace launcher
