/*
 * Builds the keys, signatures and signed statements for fixtures with OpenSSL. Private keys come
 * in as hex and are turned into an EVP_PKEY for each call, so nothing is shared between calls. The
 * two statement functions put a fixed text together around a SHA-256, sign exactly those bytes and
 * attach the base64 signature. OpenSSL failures in the key and signing functions surface as
 * std::runtime_error.
 */
#include "signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace launcher::test {

namespace {

// Takes two digits at a time, so "9d61" gives the bytes 0x9d and 0x61. A pair that does not start
// with a number makes std::stoi throw.
std::vector<unsigned char> from_hex(std::string_view text) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key private_key(std::string_view hex) {
  const auto raw = from_hex(hex);
  // OpenSSL takes only a raw Ed25519 key of exactly 32 bytes; for another length it returns null,
  // which the next check turns into an exception.
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), EVP_PKEY_free);
  if (!key) throw std::runtime_error("bad private key");
  return key;
}

}  // namespace

std::string ed25519_public_key_hex(std::string_view private_key_hex) {
  Key key = private_key(private_key_hex);
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1) throw std::runtime_error("no public key");
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    // High half first: 0x9d gives '9' and then 'd'.
    hex += DIGITS[raw[i] >> 4];
    hex += DIGITS[raw[i] & 15];
  }
  return hex;
}

std::string ed25519_private_key_pem(std::string_view private_key_hex) {
  Key key = private_key(private_key_hex);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write the key");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
  // BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string ed25519_sign_base64(std::string_view message, std::string_view private_key_hex) {
  Key key = private_key(private_key_hex);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // here and signs only in one call over the whole message.
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  // A 64-byte signature needs 4 * ((64 + 2) / 3) = 88 characters, plus one for the NUL that
  // EVP_EncodeBlock writes. The returned count leaves the NUL out, so the resize drops it.
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), signature, static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(n));
  return base64;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += DIGITS[digest[i] >> 4];
    out += DIGITS[digest[i] & 15];
  }
  return out;
}

std::string launcher_update_signature(std::string_view version, std::string_view bytes,
                                      std::string_view private_key_hex) {
  // Every byte here is signed, line breaks included, so a verifier has to rebuild exactly this
  // text.
  const std::string statement = "quillbeck launcher update v1\nversion " + std::string(version) + "\nsize " +
                                std::to_string(bytes.size()) + "\nsha256 " + sha256_hex(bytes) + "\n";
  return "ed25519-v1:" + ed25519_sign_base64(statement, private_key_hex);
}

std::string file_list_statement(std::string_view list_bytes, uint64_t version, uint64_t expires,
                                std::string_view private_key_hex) {
  const std::string signed_part = "quillbeck file list v1\nversion " + std::to_string(version) + "\nexpires " +
                                  std::to_string(expires) + "\nsha256 " + sha256_hex(list_bytes) + "\n";
  // The signature line is added after signing and is not covered by the signature itself.
  return signed_part + "signature ed25519-v1:" + ed25519_sign_base64(signed_part, private_key_hex) + "\n";
}

}  // namespace launcher::test
