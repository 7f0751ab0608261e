#pragma once
// Ed25519 keys and signatures for signed launcher update fixtures.

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::test {

// The public key (64 hex digits) belonging to a private key given as 64 hex digits.
std::string ed25519_public_key_hex(std::string_view private_key_hex);
// The private key as the PEM file client-publish --signing-key reads.
std::string ed25519_private_key_pem(std::string_view private_key_hex);
// The base64 signature of the message.
std::string ed25519_sign_base64(std::string_view message, std::string_view private_key_hex);

// The "<signature>" value a publisher writes for a launcher update: "ed25519-v1:" and the signature
// of the statement over the announced version, the size and the SHA-256 of the bytes. Written out
// here on its own, so a change on either side of the format shows.
std::string launcher_update_signature(std::string_view version, std::string_view bytes,
                                      std::string_view private_key_hex);
std::string sha256_hex(std::string_view bytes);

// The statement a publisher serves beside the file list: version, expiry and the SHA-256 of the
// list's bytes, signed. Written out here on its own as well.
std::string file_list_statement(std::string_view list_bytes, uint64_t version, uint64_t expires,
                                std::string_view private_key_hex);

// A key pair used only by the tests; never by a build that ships.
inline constexpr std::string_view TEST_SIGNING_PRIVATE_KEY =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view OTHER_SIGNING_PRIVATE_KEY =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

}  // namespace launcher::test
