#include "self_update/signature.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as data; take it back off.
  std::size_t length = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    length -= 2;
  } else if (text.ends_with("=")) {
    length -= 1;
  }
  out.resize(length);
  return out;
}

}  // namespace

bool ed25519_signature_valid(std::string_view message, std::string_view signature_base64,
                             std::string_view public_key_hex) {
  const auto key_bytes = from_hex(public_key_hex);
  const auto signature = from_base64(signature_base64);
  if (!key_bytes || key_bytes->size() != KEY_BYTES || !signature || signature->size() != SIGNATURE_BYTES) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string launcher_update_statement(std::string_view version, uint64_t size, std::string_view sha256_hex) {
  return fmt::format("quillbeck launcher update v1\nversion {}\nsize {}\nsha256 {}\n", version, size, sha256_hex);
}

bool launcher_update_signature_valid(std::string_view statement, std::string_view tag_value,
                                     std::string_view public_key_hex) {
  if (!tag_value.starts_with(LAUNCHER_SIGNATURE_PREFIX)) return false;
  // A line break in the version would let one statement read as another.
  if (statement.find('\r') != std::string_view::npos || std::count(statement.begin(), statement.end(), '\n') != 4) {
    return false;
  }
  tag_value.remove_prefix(LAUNCHER_SIGNATURE_PREFIX.size());
  return ed25519_signature_valid(statement, tag_value, public_key_hex);
}

}  // namespace launcher
