/*
 * Checks signature verification in two layers: the raw Ed25519 check over arbitrary bytes, then
 * the launcher statement with its tagged signature. Both sign with a test key, confirm that the
 * untouched input passes, and change one input at a time, so a refusal can be traced to that
 * change.
 */
#include "self_update/signature.h"

#include <gtest/gtest.h>

#include "signing.h"

namespace launcher {
namespace {

using test::ed25519_public_key_hex;
using test::ed25519_sign_base64;
using test::OTHER_SIGNING_PRIVATE_KEY;
using test::TEST_SIGNING_PRIVATE_KEY;

TEST(UpdateSignature, AcceptsOnlyTheRightKeyAndMessage) {
  // The explicit length of 18 keeps the bytes from the NUL on; without it the string would end
  // after 12 characters.
  const std::string message("new launcher\0bytes", 18);
  const std::string key = ed25519_public_key_hex(TEST_SIGNING_PRIVATE_KEY);
  const std::string signature = ed25519_sign_base64(message, TEST_SIGNING_PRIVATE_KEY);
  EXPECT_TRUE(ed25519_signature_valid(message, signature, key));

  EXPECT_FALSE(ed25519_signature_valid(message + "!", signature, key));
  EXPECT_FALSE(ed25519_signature_valid(message, ed25519_sign_base64(message, OTHER_SIGNING_PRIVATE_KEY), key));
  std::string flipped = signature;
  // Picks a letter that differs from the present one, so the text stays base64 but no longer
  // matches.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(ed25519_signature_valid(message, flipped, key));
  // "c2ln" is well-formed base64 but decodes to 3 bytes, while an Ed25519 signature has 64.
  for (std::string_view malformed : {"", "c2ln", "!!!!", "not base64 at all"}) {
    EXPECT_FALSE(ed25519_signature_valid(message, malformed, key)) << malformed;
  }
  // 62 hex digits make 31 bytes, one short of a key; the next key has the right length but no hex
  // digits.
  EXPECT_FALSE(ed25519_signature_valid(message, signature, key.substr(0, 62)));
  EXPECT_FALSE(ed25519_signature_valid(message, signature, std::string(64, 'z')));
}

// The statement as the format page writes it, and the tag around its signature.
TEST(UpdateSignature, CoversTheVersionTheSizeAndTheDigest) {
  const std::string digest(64, 'a');
  EXPECT_EQ(launcher_update_statement("3.1.5", 42, digest),
            "quillbeck launcher update v1\nversion 3.1.5\nsize 42\nsha256 " + digest + "\n");

  const std::string key = ed25519_public_key_hex(TEST_SIGNING_PRIVATE_KEY);
  const std::string statement = launcher_update_statement("3.1.5", 42, digest);
  const std::string tag = "ed25519-v1:" + ed25519_sign_base64(statement, TEST_SIGNING_PRIVATE_KEY);
  EXPECT_TRUE(launcher_update_signature_valid(statement, tag, key));
  EXPECT_FALSE(launcher_update_signature_valid(launcher_update_statement("3.1.6", 42, digest), tag, key));
  EXPECT_FALSE(launcher_update_signature_valid(launcher_update_statement("3.1.5", 43, digest), tag, key));
  // "ed25519-v1:" is 11 characters long, so this leaves the bare base64.
  EXPECT_FALSE(launcher_update_signature_valid(statement, tag.substr(11), key)) << "the format word is required";
  EXPECT_FALSE(launcher_update_signature_valid(statement, "ed25519-v2:" + tag.substr(11), key));

  // A version with a line break would make one statement read as another: never valid.
  const std::string forged = launcher_update_statement("3.1.5\nsize 1", 42, digest);
  // Signed with the matching key, so the refusal must come from the statement's content: it holds
  // "size 1" and "size 42" on separate lines.
  EXPECT_FALSE(launcher_update_signature_valid(
      forged, "ed25519-v1:" + ed25519_sign_base64(forged, TEST_SIGNING_PRIVATE_KEY), key));
}

}  // namespace
}  // namespace launcher
