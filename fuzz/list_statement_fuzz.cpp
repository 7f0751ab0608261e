// libs: signed_list
// The file list's statement and the accepted record on arbitrary bytes. An accepted statement is
// exactly the document written from what was read (one text per statement, so a signature cannot
// cover two readings), and so is an accepted record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signed_list/accepted_list.h"
#include "signed_list/statement.h"

namespace {
// RFC 8032's first test public key; no fuzzed input carries a valid signature for it.
constexpr std::string_view KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto statement = launcher::read_list_statement(text)) {
    if (launcher::list_statement_document(*statement) != text) std::abort();
    if (statement->version == 0 || statement->version > launcher::LIST_STATEMENT_NUMBER_LIMIT) std::abort();
    (void)launcher::list_statement_signature_valid(*statement, KEY);
  }
  // The same bytes as a statement for themselves as the list.
  (void)launcher::check_list_statement({text, text, KEY, 0, 0});
  if (auto record = launcher::read_accepted_list(text)) {
    if (launcher::accepted_list_document(*record) != text) std::abort();
  }
  return 0;
}
