/*
 * Turns hex and base64 text into bytes and checks Ed25519 signatures through OpenSSL. The public
 * key arrives as hex and is decoded on each check, while the signature is taken as raw bytes. Text
 * that does not decode yields nothing; a bad key, a wrong length, a mismatch and an OpenSSL
 * failure all yield the same false.
 */
#include "crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/text.h"

namespace launcher {

namespace {

bool base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string to_base64(const std::vector<uint8_t>& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Its return value leaves the NUL out, so the resize drops it: one byte
  // needs room for 5 and ends as 4.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Empty text has an even length and gives an empty vector, not nothing.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_base64(std::string_view text, Base64Rule rule) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock tolerates white space around the text; under Canonical it is refused here,
  // with any other foreign character.
  if (rule == Base64Rule::Canonical) {
    for (char c : text) {
      if (!base64_alphabet(c) && c != '=') return std::nullopt;
    }
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as data; take it back off.
  std::size_t length = static_cast<std::size_t>(n);
  // "QQ==" decodes to 41 00 00, and taking off 2 leaves the one real byte. "QR==" gives the same
  // byte but encodes back as "QQ==", so Canonical refuses it.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  if (padding > length) return std::nullopt;
  length -= padding;
  out.resize(length);
  // Only the encoding that gives these bytes back counts: "=" inside and set unused bits do not.
  if (rule == Base64Rule::Canonical && to_base64(out) != text) return std::nullopt;
  return out;
}

bool ed25519_signature_valid(std::string_view message, std::span<const uint8_t> signature,
                             std::string_view public_key_hex) {
  const auto key_bytes = from_hex(public_key_hex);
  // An empty key decodes to zero bytes and fails the length test, so it gives false and does not
  // skip the check.
  if (!key_bytes || key_bytes->size() != ED25519_PUBLIC_KEY_BYTES || signature.size() != ED25519_SIGNATURE_BYTES) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the message goes in with one call.
  // Only 1 means valid; comparing with it keeps negative error codes from passing as true.
  const bool valid = key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                      reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A refused signature leaves its reason queued; nobody here reads it.
  ERR_clear_error();
  return valid;
}

}  // namespace launcher
