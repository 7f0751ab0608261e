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
  const std::string message("new launcher\0bytes", 18);
  const std::string key = ed25519_public_key_hex(TEST_SIGNING_PRIVATE_KEY);
  const std::string signature = ed25519_sign_base64(message, TEST_SIGNING_PRIVATE_KEY);
  EXPECT_TRUE(ed25519_signature_valid(message, signature, key));

  EXPECT_FALSE(ed25519_signature_valid(message + "!", signature, key));
  EXPECT_FALSE(ed25519_signature_valid(message, ed25519_sign_base64(message, OTHER_SIGNING_PRIVATE_KEY), key));
  std::string flipped = signature;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(ed25519_signature_valid(message, flipped, key));
  for (std::string_view malformed : {"", "c2ln", "!!!!", "not base64 at all"}) {
    EXPECT_FALSE(ed25519_signature_valid(message, malformed, key)) << malformed;
  }
  EXPECT_FALSE(ed25519_signature_valid(message, signature, key.substr(0, 62)));
  EXPECT_FALSE(ed25519_signature_valid(message, signature, std::string(64, 'z')));
}

}  // namespace
}  // namespace launcher
