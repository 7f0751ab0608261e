/*
 * Checks hashing, signature checking and the hex and base64 decoders against known answers. The
 * hash and signature constants are hex text, so those tests also lean on to_hex and from_hex: a
 * break there shows up in them too. The signature test starts from one good triple of message,
 * signature and key, then spoils one part at a time, so a refusal can be put down to that part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "signing.h"

namespace launcher {
namespace {

constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// RFC 8032, 7.1, TEST 1: the empty message under the key tests/support signs with.
constexpr std::string_view RFC_PUBLIC_KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view RFC_SIGNATURE =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

// Takes the value without asking whether decoding worked, so pass only constants known to be good
// hex.
std::vector<uint8_t> bytes_of(std::string_view hex) { return from_hex(hex).value(); }

TEST(Sha256, KnownDigestsInOnePieceAndInMany) {
  EXPECT_EQ(to_hex(sha256("")), EMPTY_SHA256);
  EXPECT_EQ(to_hex(sha256("abc")), ABC_SHA256);

  Sha256 hash;
  hash.add("a", 1);
  hash.add(std::string_view("bc"));
  auto digest = hash.finish();
  ASSERT_TRUE(digest);
  EXPECT_EQ(to_hex(*digest), ABC_SHA256);
  // finish() starts the hash over: the next message owes nothing to the first.
  digest = hash.finish();
  ASSERT_TRUE(digest);
  EXPECT_EQ(to_hex(*digest), EMPTY_SHA256);
  hash.add(std::string_view("abc"));
  EXPECT_EQ(hash.finish(), sha256("abc"));
}

TEST(Ed25519, AcceptsTheRfcVectorAndRefusesAnyChange) {
  // The checks below mean nothing if the signing key of the test support does not belong to this
  // public key, so a mismatch ends the test here.
  ASSERT_EQ(test::ed25519_public_key_hex(test::TEST_SIGNING_PRIVATE_KEY), RFC_PUBLIC_KEY);
  const std::vector<uint8_t> signature = bytes_of(RFC_SIGNATURE);
  EXPECT_TRUE(ed25519_signature_valid("", signature, RFC_PUBLIC_KEY));
  std::string upper_key(RFC_PUBLIC_KEY);
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ed25519_signature_valid("", signature, upper_key));

  // Bit 255 is bit 7 of byte 31, the end of the signature's first half; 0 and 511 are its two
  // outer ends.
  for (std::size_t bit : {0u, 255u, 511u}) {
    std::vector<uint8_t> flipped = signature;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519_signature_valid("", flipped, RFC_PUBLIC_KEY)) << bit;
  }
  // The explicit length makes this a message of one zero byte; the bare literal would convert to
  // an empty view, which is the signed message.
  EXPECT_FALSE(ed25519_signature_valid(std::string_view("\0", 1), signature, RFC_PUBLIC_KEY));
  EXPECT_FALSE(
      ed25519_signature_valid("", std::vector<uint8_t>(signature.begin(), signature.end() - 1), RFC_PUBLIC_KEY));
  // Keys of 31 and 33 bytes, then one of the right length that is not hex.
  EXPECT_FALSE(ed25519_signature_valid("", signature, RFC_PUBLIC_KEY.substr(0, 62)));
  EXPECT_FALSE(ed25519_signature_valid("", signature, std::string(RFC_PUBLIC_KEY) + "00"));
  EXPECT_FALSE(ed25519_signature_valid("", signature, std::string(64, 'g')));
}

TEST(TextForms, HexTakesEitherCaseAndNothingElse) {
  EXPECT_EQ(from_hex("0aFf"), (std::vector<uint8_t>{0x0a, 0xff}));
  // Empty hex is a success with no bytes, unlike empty base64, which both rules refuse below.
  EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
  for (std::string_view bad : {"0", "0g", " 0a", "0x0a"}) EXPECT_FALSE(from_hex(bad)) << bad;
}

TEST(TextForms, Base64RulesDifferOnlyWhereTheyShould) {
  struct Case {
    std::string_view text;
    bool canonical;
    bool loose;
  };
  const Case cases[] = {
      {"QUJD", true, true},       // "ABC"
      {"QQ==", true, true},       // "A"
      {"QUI=", true, true},       // "AB"
      {"QR==", false, true},      // unused bits set
      {"    QQ==", false, true},  // blanks before
      {"Q=Q=", false, true},      // padding inside
      {"QQ=", false, false},      // not whole groups
      {"", false, false},        {"!!!!", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_base64(c.text, Base64Rule::Canonical).has_value(), c.canonical) << c.text;
    EXPECT_EQ(from_base64(c.text, Base64Rule::Loose).has_value(), c.loose) << c.text;
  }
  EXPECT_EQ(from_base64("QUI=", Base64Rule::Canonical), (std::vector<uint8_t>{'A', 'B'}));
  // Q is 16 and R is 17, so the bits are 010000 010001: the first eight give 'A' and the left-over
  // 0001 is dropped. Canonical refuses the text because those bits are not zero.
  EXPECT_EQ(from_base64("QR==", Base64Rule::Loose), std::vector<uint8_t>{'A'});
}

}  // namespace
}  // namespace launcher
