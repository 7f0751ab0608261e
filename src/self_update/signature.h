#pragma once
// Ed25519 signatures on launcher updates.

#include <string_view>

namespace launcher {

// True when `signature_base64` is a valid Ed25519 signature of `message` under the public key
// given as 64 hex digits. Any malformed input is simply not a valid signature.
bool ed25519_signature_valid(std::string_view message, std::string_view signature_base64,
                             std::string_view public_key_hex);

}  // namespace launcher
