#pragma once
// The signed statement served beside the file list (docs/signed-file-list.md): a version that
// grows with each publish, an expiry time and the SHA-256 of the list's exact bytes, signed with
// Ed25519. The reader takes hostile input: every size is bounded and anything unexpected is refused.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace launcher {

// Where the statement is served, beside "api/client/v3/filelist".
inline constexpr std::string_view LIST_STATEMENT_PATH = "api/client/v3/filelist.sig";
// A statement is five short lines; anything larger is not one.
inline constexpr std::size_t LIST_STATEMENT_MAX_BYTES = 512;
inline constexpr std::string_view LIST_STATEMENT_HEADER = "quillbeck file list v1";
inline constexpr std::string_view LIST_SIGNATURE_PREFIX = "ed25519-v1:";
// Versions and times stay below 2^53 so that any reader, JSON tools included, takes them exactly.
inline constexpr uint64_t LIST_STATEMENT_NUMBER_LIMIT = (uint64_t{1} << 53) - 1;

struct ListStatement {
  uint64_t version = 0;    // at least 1
  uint64_t expires = 0;    // Unix seconds; the statement is valid strictly before this time
  std::string sha256_hex;  // 64 lower-case hex digits
  std::string signature;   // base64 of the 64-byte Ed25519 signature (88 characters)
};

// The signed part: the first four lines, each ended by a line feed.
std::string list_statement_signed_text(uint64_t version, uint64_t expires, std::string_view sha256_hex);
// The whole document: the signed part and "signature ed25519-v1:{base64}\n".
std::string list_statement_document(const ListStatement& statement);
// The strict reading of a whole document; the error says what is wrong (English, for logs).
Result<ListStatement, std::string> read_list_statement(std::string_view text);

// True when the signature is a valid Ed25519 signature of the statement's signed part under the
// public key given as 64 hex digits.
bool list_statement_signature_valid(const ListStatement& statement, std::string_view public_key_hex);

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// The SHA-256 of a file read in pieces (links followed, as a loader would); EFBIG beyond max_bytes.
Result<std::string, std::error_code> file_sha256_hex(const std::filesystem::path& path, uint64_t max_bytes);

// Why a list is refused, checked in this order.
enum class ListRefusal { Missing, Malformed, BadSignature, Mismatch, Older, Expired };
std::string_view list_refusal_code(ListRefusal refusal);  // "missing", "malformed", ...

struct ListCheck {
  std::string_view statement_text;  // as served
  std::string_view list_bytes;      // the list exactly as served
  std::string_view public_key_hex;
  uint64_t last_accepted_version = 0;  // 0: none yet
  uint64_t now = 0;                    // Unix seconds
};
// The statement when it vouches for these list bytes; a statement equal to the last accepted
// version is taken (the same publish fetched again).
Result<ListStatement, ListRefusal> check_list_statement(const ListCheck& check);

}  // namespace launcher
