#include "publish/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "publish/names.h"

namespace launcher::publish {

namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  return to_hex(md, n);
}

}  // namespace

struct StreamDigest::Impl {
  DigestContext sha{EVP_MD_CTX_new()};
  uLong crc = ::crc32(0L, Z_NULL, 0);
  uint64_t size = 0;
};

StreamDigest::StreamDigest() : impl_(std::make_unique<Impl>()) {
  if (impl_->sha && EVP_DigestInit_ex(impl_->sha.get(), EVP_sha256(), nullptr) != 1) impl_->sha.reset();
}
StreamDigest::~StreamDigest() = default;

bool StreamDigest::ok() const { return impl_->sha != nullptr; }

void StreamDigest::add(const void* bytes, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  impl_->size += n;
  if (impl_->sha && EVP_DigestUpdate(impl_->sha.get(), p, n) != 1) impl_->sha.reset();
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
  if (impl_->sha) digest.sha256_hex = finish_hex(impl_->sha.get());
  impl_->sha.reset();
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

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return to_hex(md, n);
}

std::string file_version(std::string_view name, std::string_view content_sha256_hex) {
  std::string material(name);
  material += '\0';
  material += content_sha256_hex;
  return sha256_hex(material).substr(0, VERSION_LENGTH);
}

std::string crc_hex(uint32_t crc) { return fmt::format("{:08x}", crc); }

}  // namespace launcher::publish
