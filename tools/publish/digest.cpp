/*
 * Computes size, CRC-32 and SHA-256 in one pass, and derives short version keys from a name and a
 * content hash. File bytes go through a fixed buffer into StreamDigest, which carries the three
 * running values forward until finish() closes it. A hash that failed shows as an empty
 * sha256_hex, which digest_file turns into an error.
 */
#include "publish/digest.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/sha256.h"
#include "platform/file.h"
#include "publish/names.h"

namespace launcher::publish {

struct StreamDigest::Impl {
  Sha256 sha;
  bool finished = false;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  uint64_t size = 0;
};

StreamDigest::StreamDigest() : impl_(std::make_unique<Impl>()) {}
StreamDigest::~StreamDigest() = default;

// Also false once finish() has run, so ask before that.
bool StreamDigest::ok() const { return !impl_->finished && impl_->sha.ok(); }

void StreamDigest::add(const void* bytes, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  impl_->size += n;
  // Hashing stops after finish(), while the size and CRC would still move on.
  if (!impl_->finished) impl_->sha.add(p, n);
  // zlib takes 32-bit lengths.
  while (n > 0) {
    const std::size_t slice = std::min<std::size_t>(n, 1u << 30);
    impl_->crc = ::crc32(impl_->crc, p, static_cast<uInt>(slice));
    p += slice;
    n -= slice;
  }
}

FileDigest StreamDigest::finish() {
  FileDigest digest;
  digest.size = impl_->size;
  digest.crc32 = static_cast<uint32_t>(impl_->crc);
  // The hash is closed only once: a second finish() gives the size and CRC with an empty
  // sha256_hex.
  if (!impl_->finished) {
    const auto sha = impl_->sha.finish();
    if (sha) digest.sha256_hex = to_hex(*sha);
  }
  impl_->finished = true;
  return digest;
}

Result<FileDigest, std::string> digest_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::File::READ_ONLY);
  if (!file) return unexpected(file.error().message());
  StreamDigest stream;
  if (!stream.ok()) return unexpected(std::string("SHA-256 is not available"));
  std::vector<unsigned char> buffer(1 << 18);
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return unexpected(n.error().message());
    // A read of zero bytes is the end; an empty file stops here at once with size 0 and CRC 0.
    if (*n == 0) break;
    stream.add(buffer.data(), *n);
  }
  FileDigest digest = stream.finish();
  if (digest.sha256_hex.empty()) return unexpected(std::string("SHA-256 failed"));
  return digest;
}

uint32_t crc32_of(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes 32-bit lengths; feed large inputs in slices.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string file_version(std::string_view name, std::string_view content_sha256_hex) {
  std::string material(name);
  // The zero byte marks where the name ends: "ab" with "c" and "a" with "bc" give different
  // material.
  material += '\0';
  material += content_sha256_hex;
  return sha256_hex(material).substr(0, VERSION_LENGTH);
}

std::string crc_hex(uint32_t crc) { return fmt::format("{:08x}", crc); }

}  // namespace launcher::publish
