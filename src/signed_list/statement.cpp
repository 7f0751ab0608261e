/*
 * Writes, reads and checks the signed statement that vouches for a file list. check_list_statement
 * ties the steps together: the text is parsed strictly, the signature is verified over a signed
 * part rebuilt from the parsed fields, and only then are the list's hash, the version and the
 * expiry compared. The rebuild works because the parser takes just one spelling of each value, so
 * the rebuilt bytes equal the ones read. Loosening the parser would break that link.
 */
#include "signed_list/statement.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "platform/file.h"

namespace launcher {

namespace {

constexpr std::size_t SHA256_HEX_LENGTH = 64;
constexpr std::size_t NUMBER_MAX_DIGITS = 16;  // LIST_STATEMENT_NUMBER_LIMIT has 16

// Empty text passes, so the caller has to check the length itself.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Exactly one encoding of 64 bytes: 86 characters of the standard alphabet and "==", with the
// unused bits zero.
std::optional<std::vector<uint8_t>> signature_from_base64(std::string_view text) {
  auto bytes = from_base64(text, Base64Rule::Canonical);
  if (!bytes || bytes->size() != ED25519_SIGNATURE_BYTES) return std::nullopt;
  return bytes;
}

// Decimal without sign or leading zeros, at least 1 and at most the limit.
std::optional<uint64_t> read_number(std::string_view text) {
  // The length test comes before the arithmetic: sixteen digits fit easily in 64 bits, so the
  // value cannot wrap before it meets the limit.
  if (text.empty() || text.size() > NUMBER_MAX_DIGITS || text.front() == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Still needed after the digit count: 9007199254740992 has sixteen digits but is one above the
  // limit.
  if (value > LIST_STATEMENT_NUMBER_LIMIT) return std::nullopt;
  return value;
}

// Takes "{word} {value}\n" off the front of the text.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view word) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  // The line is consumed even when its word turns out wrong, so a caller must stop at the first
  // failure and not retry with another word.
  text.remove_prefix(end + 1);
  // The size test guards the index after it. For "version", the line "version 12" yields "12",
  // while "versions 12" fails because an 's' stands where the space belongs. "version " yields an
  // empty value, which is left to the caller's own check.
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return std::nullopt;
  return line.substr(word.size() + 1);
}

}  // namespace

// Signing and verifying must produce identical bytes, so a change to the order, the spacing or the
// last line feed makes existing signatures fail.
std::string list_statement_signed_text(uint64_t version, uint64_t expires, std::string_view sha256_hex) {
  return fmt::format("{}\nversion {}\nexpires {}\nsha256 {}\n", LIST_STATEMENT_HEADER, version, expires, sha256_hex);
}

std::string list_statement_document(const ListStatement& statement) {
  return list_statement_signed_text(statement.version, statement.expires, statement.sha256_hex) +
         fmt::format("signature {}{}\n", LIST_SIGNATURE_PREFIX, statement.signature);
}

Result<ListStatement, std::string> read_list_statement(std::string_view text) {
  if (text.size() > LIST_STATEMENT_MAX_BYTES) return unexpected(std::string("the statement is too large"));
  // Tested before the lines are split, so a document with CRLF line ends gets this message and not
  // a puzzling header mismatch.
  if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return unexpected(std::string("the statement holds a carriage return or a NUL byte"));
  }
  const std::size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos || text.substr(0, header_end) != LIST_STATEMENT_HEADER) {
    return unexpected(fmt::format("the statement does not start with \"{}\"", LIST_STATEMENT_HEADER));
  }
  std::string_view rest = text.substr(header_end + 1);
  ListStatement s;
  const auto version = take_line(rest, "version");
  const auto version_number = version ? read_number(*version) : std::nullopt;
  if (!version_number) return unexpected(std::string("the statement's version line is not a number of at least 1"));
  s.version = *version_number;
  const auto expires = take_line(rest, "expires");
  const auto expires_number = expires ? read_number(*expires) : std::nullopt;
  if (!expires_number) return unexpected(std::string("the statement's expires line is not a time"));
  s.expires = *expires_number;
  const auto sha256 = take_line(rest, "sha256");
  if (!sha256 || sha256->size() != SHA256_HEX_LENGTH || !is_lower_hex(*sha256)) {
    return unexpected(std::string("the statement's sha256 line is not 64 lower-case hex digits"));
  }
  s.sha256_hex = std::string(*sha256);
  const auto signature = take_line(rest, "signature");
  if (!signature || !signature->starts_with(LIST_SIGNATURE_PREFIX) ||
      !signature_from_base64(signature->substr(LIST_SIGNATURE_PREFIX.size()))) {
    return unexpected(
        fmt::format("the statement's signature line is not \"{}\" and 88 base64 characters", LIST_SIGNATURE_PREFIX));
  }
  s.signature = std::string(signature->substr(LIST_SIGNATURE_PREFIX.size()));
  // Even one extra blank line is refused, since the signature does not cover what follows it.
  if (!rest.empty()) return unexpected(std::string("the statement goes on after its signature line"));
  return s;
}

bool list_statement_signature_valid(const ListStatement& statement, std::string_view public_key_hex) {
  // A ListStatement can be filled in without the parser, so the signature is decoded and its
  // length checked again here.
  const auto signature = signature_from_base64(statement.signature);
  if (!signature) return false;
  return ed25519_signature_valid(list_statement_signed_text(statement.version, statement.expires, statement.sha256_hex),
                                 *signature, public_key_hex);
}

namespace {

// An empty string stands for a hash that could not be finished; callers have to treat it as a
// failure.
std::string hex_or_empty(const std::optional<Sha256Digest>& digest) { return digest ? to_hex(*digest) : std::string(); }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.add(bytes);
  return hex_or_empty(hash.finish());
}

Result<std::string, std::error_code> file_sha256_hex(const std::filesystem::path& path, uint64_t max_bytes) {
  auto file = platform::File::open(path, platform::File::READ_ONLY);
  if (!file) return unexpected(file.error());
  Sha256 hash;
  std::vector<char> buffer(std::size_t{1} << 16);
  uint64_t total = 0;
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return unexpected(n.error());
    if (*n == 0) break;
    total += *n;
    // The limit counts bytes actually read, so a file that grows during the loop is bounded too.
    // Exactly max_bytes passes; one byte more is refused before that piece is hashed.
    if (total > max_bytes) return unexpected(std::make_error_code(std::errc::file_too_large));
    hash.add(buffer.data(), *n);
    if (!hash.ok()) return unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::string hex = hex_or_empty(hash.finish());
  if (hex.empty()) return unexpected(std::make_error_code(std::errc::not_enough_memory));
  return hex;
}

std::string_view list_refusal_code(ListRefusal refusal) {
  switch (refusal) {
    case ListRefusal::Missing:
      return "missing";
    case ListRefusal::Malformed:
      return "malformed";
    case ListRefusal::BadSignature:
      return "bad-signature";
    case ListRefusal::Mismatch:
      return "mismatch";
    case ListRefusal::Older:
      return "older";
    case ListRefusal::Expired:
      return "expired";
  }
  return "unknown";
}

// The order matters: the hash, version and expiry mean nothing until the signature shows who
// stated them. Missing is not returned from here; an empty statement text comes back as Malformed.
Result<ListStatement, ListRefusal> check_list_statement(const ListCheck& check) {
  auto statement = read_list_statement(check.statement_text);
  if (!statement) return unexpected(ListRefusal::Malformed);
  if (!list_statement_signature_valid(*statement, check.public_key_hex)) return unexpected(ListRefusal::BadSignature);
  // If hashing fails, the right side is empty and cannot equal the 64 digits the parser demanded,
  // so the list is refused.
  if (statement->sha256_hex != sha256_hex(check.list_bytes)) return unexpected(ListRefusal::Mismatch);
  // With 7 accepted last, 7 and 8 pass and 6 is refused.
  if (statement->version < check.last_accepted_version) return unexpected(ListRefusal::Older);
  // The expiry second itself is too late: with expires 1000, a now of 999 passes and 1000 does
  // not.
  if (check.now >= statement->expires) return unexpected(ListRefusal::Expired);
  return std::move(*statement);
}

}  // namespace launcher
