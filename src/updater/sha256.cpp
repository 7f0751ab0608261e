/*
 * Computes SHA-256 through OpenSSL's EVP interface, piece by piece or over a whole file. One
 * sticky flag, `failed_`, carries any library error from the constructor through add() to
 * finish(), so callers check only the final result.
 */
#include "updater/sha256.h"

#include <openssl/evp.h>

#include <vector>

#include "platform/file.h"

namespace launcher {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  failed_ = context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(const void* bytes, std::size_t n) {
  // An empty piece leaves the digest unchanged, so `bytes` may be null when `n` is 0.
  if (failed_ || n == 0) return;
  failed_ = EVP_DigestUpdate(context_->ctx, bytes, n) != 1;
}

std::optional<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    failed_ = true;
    return std::nullopt;
  }
  // From here add() does nothing and a second finish() returns nothing.
  failed_ = true;  // the context is spent
  return digest;
}

std::optional<Sha256Digest> sha256_of_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
  if (!file) return std::nullopt;
  constexpr std::size_t BUFFER_SIZE = 262144;
  std::vector<char> buffer(BUFFER_SIZE);
  Sha256 hash;
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    // Zero bytes read means the end of the file.
    if (*n == 0) break;
    hash.add(buffer.data(), *n);
  }
  return hash.finish();
}

}  // namespace launcher
