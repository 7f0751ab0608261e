/*
 * Wraps OpenSSL's digest calls, either as a context that takes a message in pieces and is set up
 * again after each digest, or as a single call, and turns raw bytes into hex text.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace launcher {

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  failed_ = !context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(const void* bytes, std::size_t n) {
  // After a failed update the rest of the message is skipped, since its digest would lack bytes.
  if (failed_ || n == 0) return;
  failed_ = EVP_DigestUpdate(context_.get(), bytes, n) != 1;
}

std::optional<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  const bool made =
      !failed_ && EVP_DigestFinal_ex(context_.get(), digest.data(), &length) == 1 && length == digest.size();
  // Runs even after a failure: a finalised context takes no more data until it is initialised
  // again, and success here also clears the previous message's failure.
  failed_ = !context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
  if (!made) return std::nullopt;
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

}  // namespace launcher
