// The statement beside the file list: its strict reading and the checks a keyed launcher makes.

#include "signed_list/statement.h"

#include <gtest/gtest.h>

#include <string>

#include "signing.h"
#include "temp_dir.h"

namespace launcher {
namespace {

using test::file_list_statement;
using test::OTHER_SIGNING_PRIVATE_KEY;
using test::TEST_SIGNING_PRIVATE_KEY;

// Derived from the private key that signs the statements, so the two cannot drift apart.
const std::string PUBLIC_KEY = test::ed25519_public_key_hex(TEST_SIGNING_PRIVATE_KEY);
constexpr std::string_view LIST = R"({"zip_files":[]})";
// A fixed moment handed to the checks as an argument, so the results do not depend on the clock.
constexpr uint64_t NOW = 1'800'000'000;

TEST(ListStatement, ReadsWhatThePublisherWritesAndItsOwnDocumentRoundTrips) {
  const std::string text = file_list_statement(LIST, 1'799'000'000, NOW + 60, TEST_SIGNING_PRIVATE_KEY);
  auto statement = read_list_statement(text);
  ASSERT_TRUE(statement) << statement.error();
  EXPECT_EQ(statement->version, 1'799'000'000u);
  EXPECT_EQ(statement->expires, NOW + 60);
  EXPECT_EQ(statement->sha256_hex, test::sha256_hex(LIST));
  // Writing the parsed statement back must give the same bytes, which shows that reading loses
  // nothing.
  EXPECT_EQ(list_statement_document(*statement), text);
  EXPECT_TRUE(list_statement_signature_valid(*statement, PUBLIC_KEY));
}

TEST(ListStatement, RefusesEverythingButTheExactForm) {
  const std::string good = file_list_statement(LIST, 5, NOW, TEST_SIGNING_PRIVATE_KEY);
  const std::string sha = test::sha256_hex(LIST);
  // Runs to the end of the text and so includes the final line feed; replacements for it must
  // bring their own.
  const std::string signature_line = good.substr(good.find("signature "));
  // Changes the first occurrence in a fresh copy of the good text. The part to replace must occur
  // in it: otherwise find gives npos and replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case breaks the form in one place. 64 bytes take 88 base64 characters ending in two
  // equals signs, so 88 letters decode to 66 bytes, and 85 letters with three signs are no valid
  // padding. The last case states its length because a plain literal would end at the NUL.
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),  // no final line feed
      good + "\n",                      // anything after the signature line
      with("quillbeck file list v1", "quillbeck file list v2"),
      with("version 5", "version 05"),  // leading zero
      with("version 5", "version 0"),
      with("version 5", "version +5"),
      with("version 5", "version 9007199254740992"),  // 2^53
      with("version 5", "version  5"),
      with("version 5\n", "version 5\r\n"),
      with("expires ", "expiry "),
      with(sha, std::string(64, 'A')),  // upper case
      with(sha, sha.substr(1)),
      with("ed25519-v1:", "ed25519:"),
      with(signature_line, "signature ed25519-v1:" + std::string(88, 'A') + "\n"),  // not one encoding of 64 bytes
      with(signature_line, "signature ed25519-v1:" + std::string(85, 'A') + "===\n"),
      good + std::string(LIST_STATEMENT_MAX_BYTES, 'x'),
      std::string("quillbeck file list v1\nversion 5\0\n", 35),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_list_statement(text));
  }
  // The largest version and time read.
  EXPECT_TRUE(read_list_statement(with("version 5", "version 9007199254740991")));
}

// Of the refused cases only the last breaks two rules at once: it is both older and expired, and
// must be reported as older.
TEST(ListStatement, ChecksSignatureBytesVersionAndExpiryInThatOrder) {
  auto check = [&](const std::string& statement, std::string_view list, uint64_t last, uint64_t now) {
    return check_list_statement({statement, list, PUBLIC_KEY, last, now});
  };
  const std::string good = file_list_statement(LIST, 100, NOW, TEST_SIGNING_PRIVATE_KEY);
  ASSERT_TRUE(check(good, LIST, 0, NOW - 1));
  // A version equal to the last accepted one passes; only a smaller one is refused, as 100 is
  // against 101 below.
  EXPECT_TRUE(check(good, LIST, 100, NOW - 1)) << "the same publish again";

  struct Case {
    std::string statement;
    std::string list;
    uint64_t last, now;
    ListRefusal refusal;
  };
  std::string tampered = good;
  // The 11 characters of the old version are replaced by as many. The text still parses, but its
  // signature was made for version 100, so it no longer fits.
  tampered.replace(tampered.find("version 100"), 11, "version 900");
  // Expiry is exclusive: the statement expires at NOW, so it passes at NOW - 1 and is refused at
  // NOW itself.
  const Case cases[] = {
      {"not a statement", std::string(LIST), 0, NOW - 1, ListRefusal::Malformed},
      {file_list_statement(LIST, 100, NOW, OTHER_SIGNING_PRIVATE_KEY), std::string(LIST), 0, NOW - 1,
       ListRefusal::BadSignature},
      {tampered, std::string(LIST), 0, NOW - 1, ListRefusal::BadSignature},
      {good, std::string(LIST) + " ", 0, NOW - 1, ListRefusal::Mismatch},
      {good, std::string(LIST), 101, NOW - 1, ListRefusal::Older},
      {good, std::string(LIST), 0, NOW, ListRefusal::Expired},
      {good, std::string(LIST), 101, NOW, ListRefusal::Older},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto result = check(c.statement, c.list, c.last, c.now);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.refusal);
  }
  // The statement and list are the accepted pair from above, so the unusable key alone causes the
  // refusal.
  EXPECT_FALSE(check_list_statement({good, LIST, "not a key", 0, NOW - 1}));
}

TEST(ListStatement, HashesAFileInPiecesWithinItsBound) {
  test::TempDir dir;
  const std::string bytes(200'000, 'z');
  test::write_file(dir / "lib", bytes);
  EXPECT_EQ(file_sha256_hex(dir / "lib", bytes.size()).value(), test::sha256_hex(bytes));
  // The bound is inclusive: a file of exactly that size is hashed, and one byte more than the
  // bound is an error instead of a hash of the first part.
  EXPECT_EQ(file_sha256_hex(dir / "lib", bytes.size() - 1).error(), std::errc::file_too_large);
  EXPECT_FALSE(file_sha256_hex(dir / "missing", 10));
}

}  // namespace
}  // namespace launcher
