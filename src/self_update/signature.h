#pragma once
// Ed25519 signatures on launcher updates.

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

// True when `signature_base64` is a valid Ed25519 signature of `message` under the public key
// given as 64 hex digits. Any malformed input is simply not a valid signature. The base64 is read
// as update tags always were (Base64Rule::Loose).
bool ed25519_signature_valid(std::string_view message, std::string_view signature_base64,
                             std::string_view public_key_hex);

// What the publisher signs for a launcher update (docs/launcher-signature.md): the announced
// version, the size and the SHA-256 of the "client" bytes, so a signed release cannot be replayed
// under another version or with other bytes.
std::string launcher_update_statement(std::string_view version, uint64_t size, std::string_view sha256_hex);

// The "<signature>" tag's value is "ed25519-v1:" and the base64 signature of the statement.
inline constexpr std::string_view LAUNCHER_SIGNATURE_PREFIX = "ed25519-v1:";
bool launcher_update_signature_valid(std::string_view statement, std::string_view tag_value,
                                     std::string_view public_key_hex);

}  // namespace launcher
