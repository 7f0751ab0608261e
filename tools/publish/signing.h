#pragma once
// Ed25519 keys for launcher updates. The private key stays in a PEM file the publisher is given;
// the launcher is built with the public key in hexadecimal.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace launcher::publish {

class SigningKey {
 public:
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  static Result<SigningKey, std::string> generate();
  static Result<SigningKey, std::string> load(const std::filesystem::path& pem_file);

  std::string public_key_hex() const;  // 64 digits
  std::string private_key_pem() const;
  // Base64 (standard alphabet, padded) of the signature over exactly these bytes.
  Result<std::string, std::string> sign_base64(std::string_view message) const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes "{prefix}.key" (PEM, owner-only) and "{prefix}.pub" (hex and a line break) and returns the
// public key in hex. Refuses to replace an existing key file.
Result<std::string, std::string> write_key_pair(const std::filesystem::path& prefix);

// What a launcher update's signature covers (docs/launcher-signature.md); the launcher builds the
// same text from the announcement and the bytes it received.
std::string launcher_update_statement(std::string_view version, uint64_t size, std::string_view sha256_hex);
// The "<signature>" value: this prefix and the base64 signature of the statement.
inline constexpr std::string_view LAUNCHER_SIGNATURE_PREFIX = "ed25519-v1:";

// The Ed25519 check a launcher built with this public key makes (over the statement).
bool verify_signature(std::string_view public_key_hex, std::string_view message, std::string_view signature_base64);

}  // namespace launcher::publish
