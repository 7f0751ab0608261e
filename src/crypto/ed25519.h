#pragma once
// Ed25519 signature checks, and the text forms keys and signatures arrive in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace launcher {

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Two hex digits of either case per byte, and nothing else.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

enum class Base64Rule {
  // Only the one encoding of the bytes: the standard alphabet, "=" padding, zero unused bits.
  Canonical,
  // Whatever EVP_DecodeBlock takes in whole groups of four, as launcher update tags have always
  // been read: blanks around the text and unused low bits pass.
  Loose,
};
std::optional<std::vector<uint8_t>> from_base64(std::string_view text, Base64Rule rule);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under the public key
// given as 64 hex digits. Malformed input is simply not a valid signature.
bool ed25519_signature_valid(std::string_view message, std::span<const uint8_t> signature,
                             std::string_view public_key_hex);

}  // namespace launcher
