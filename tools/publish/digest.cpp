#include "publish/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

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

Result<FileDigest, std::string> digest_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::File::READ_ONLY);
  if (!file) return unexpected(file.error().message());
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return unexpected(std::string("SHA-256 is not available"));
  }
  FileDigest digest;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::vector<unsigned char> buffer(1 << 18);
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return unexpected(n.error().message());
    if (*n == 0) break;
    crc = ::crc32(crc, buffer.data(), static_cast<uInt>(*n));
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    digest.size += static_cast<uint64_t>(*n);
  }
  digest.crc32 = static_cast<uint32_t>(crc);
  digest.sha256_hex = finish_hex(ctx.get());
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
