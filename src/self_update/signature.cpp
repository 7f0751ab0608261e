/*
 * Builds the text that gets signed for a launcher update and checks a tag's signature against it:
 * the prefix is tested and stripped, then the rest is decoded from base64 and verified over the
 * statement's exact bytes.
 */
#include "self_update/signature.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "crypto/ed25519.h"

namespace launcher {

bool ed25519_signature_valid(std::string_view message, std::string_view signature_base64,
                             std::string_view public_key_hex) {
  const auto signature = from_base64(signature_base64, Base64Rule::Loose);
  return signature && ed25519_signature_valid(message, *signature, public_key_hex);
}

std::string launcher_update_statement(std::string_view version, uint64_t size, std::string_view sha256_hex) {
  // These four line ends are what launcher_update_signature_valid counts, so adding a line here
  // without raising that count would make it refuse every statement.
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
