#include "publish/signing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include "launcher_view.h"
#include "publish/announcement.h"
#include "publish/digest.h"
#include "publish/publisher.h"
#include "temp_dir.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Verified with OpenSSL directly, the way a launcher holding only the public key in hex would.
bool openssl_verifies(const std::string& public_hex, const std::string& message, const std::string& signature_b64) {
  if (public_hex.size() != 64) return false;
  unsigned char raw[32];
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(std::stoi(public_hex.substr(2 * i, 2), nullptr, 16));
  unsigned char signature[96];
  const int decoded = EVP_DecodeBlock(signature, reinterpret_cast<const unsigned char*>(signature_b64.data()),
                                      static_cast<int>(signature_b64.size()));
  if (decoded != 66 || !signature_b64.ends_with("==")) return false;  // 64 bytes, padded to 66
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, signature, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(LauncherSigning, KeygenAndASignedAnnouncementVerify) {
  TempDir dir;
  auto public_hex = write_key_pair(dir / "update");
  ASSERT_TRUE(public_hex) << public_hex.error();
  EXPECT_EQ(public_hex->size(), 64u);
  EXPECT_EQ(read_file(dir / "update.pub"), *public_hex + "\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "update.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string private_pem = read_file(dir / "update.key");
  EXPECT_FALSE(write_key_pair(dir / "update")) << "an existing key must not be replaced";
  EXPECT_EQ(read_file(dir / "update.key"), private_pem);

  std::string executable =
      "\x7f"
      "ELF launcher build";
  executable += std::string(100000, '\0') + "end";
  write_file(dir / "build" / "client", executable);
  write_file(dir / "game" / "tiledata.mul", "tiles");
  PublishOptions options;
  options.game_dir = dir / "game";
  options.out_dir = dir / "tree";
  options.base_url = "http://127.0.0.1:8717";
  options.launcher = LauncherRelease{dir / "build" / "client", "3.2.0 & <beta>", true, dir / "update.key"};
  auto result = publish_tree(options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->signing_public_key, *public_hex);

  const std::string text = read_file(dir / "tree" / ANNOUNCEMENT_PATH);
  EXPECT_EQ(test::announcement_field(text, "version"), "3.2.0 & <beta>");
  EXPECT_EQ(test::announcement_field(text, "mandatory"), "true");
  EXPECT_EQ(test::announcement_field(text, "size"), std::to_string(executable.size()));
  const auto crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(executable.data()), static_cast<uInt>(executable.size())));
  EXPECT_EQ(std::stoul(*test::announcement_field(text, "crc32"), nullptr, 16), crc);

  const auto url = test::announcement_field(text, "url");
  ASSERT_TRUE(url);
  const auto package = test::served_file(dir / "tree", options.base_url, *url);
  ASSERT_TRUE(package) << *url;
  const auto zip = test::read_zip(*package);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->size(), 1u);
  EXPECT_EQ(zip->front().name, "client");
  EXPECT_EQ(zip->front().crc32, crc);
  EXPECT_TRUE(zip->front().bytes == executable);

  // The signature covers the announced version, the size and the SHA-256 of the bytes.
  const auto tag = test::announcement_field(text, "signature");
  ASSERT_TRUE(tag);
  ASSERT_TRUE(tag->starts_with("ed25519-v1:")) << *tag;
  const std::string signature = tag->substr(std::string_view("ed25519-v1:").size());
  const auto statement = [](std::string_view version, const std::string& bytes) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return fmt::format("quillbeck launcher update v1\nversion {}\nsize {}\nsha256 {}\n", version, bytes.size(), hex);
  };
  EXPECT_EQ(launcher_update_statement("3.2.0 & <beta>", executable.size(), sha256_hex(executable)),
            statement("3.2.0 & <beta>", executable));
  EXPECT_TRUE(openssl_verifies(*public_hex, statement("3.2.0 & <beta>", zip->front().bytes), signature));
  EXPECT_TRUE(verify_signature(*public_hex, statement("3.2.0 & <beta>", executable), signature));
  EXPECT_FALSE(openssl_verifies(*public_hex, statement("9.9.9", executable), signature));
  EXPECT_FALSE(openssl_verifies(*public_hex, executable, signature));
  std::string tampered = executable;
  tampered[5] ^= 1;
  EXPECT_FALSE(openssl_verifies(*public_hex, statement("3.2.0 & <beta>", tampered), signature));
  auto other = SigningKey::generate();
  ASSERT_TRUE(other);
  EXPECT_FALSE(openssl_verifies(other->public_key_hex(), statement("3.2.0 & <beta>", executable), signature));
}

TEST(LauncherSigning, RefusesWhatWouldNotWork) {
  TempDir dir;
  write_file(dir / "game" / "tiledata.mul", "tiles");
  write_file(dir / "client", "exe");
  write_file(dir / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  PublishOptions options;
  options.game_dir = dir / "game";
  options.out_dir = dir / "tree";
  options.base_url = "http://127.0.0.1:8717";
  const std::vector<LauncherRelease> releases = {
      {dir / "client", "beta", false, std::nullopt},
      {dir / "client", "", false, std::nullopt},  // no version built in and none given
      {dir / "missing", "3.2", false, std::nullopt},
      {dir / "client", "3.2", false, dir / "not-a-key.pem"},
  };
  for (const LauncherRelease& release : releases) {
    SCOPED_TRACE(release.version + " " + release.executable.string());
    options.launcher = release;
    EXPECT_FALSE(publish_tree(options));
    EXPECT_FALSE(fs::exists(dir / "tree"));
  }
}

// The version announced is the one the binary carries ("QUILLBECK_LAUNCHER_VERSION=<v>" and a NUL),
// so an announcement can never name a version the launcher would find newer than itself.
TEST(LauncherVersion, ComesFromTheBinary) {
  const std::string built = std::string(
                                "\x7f"
                                "ELF...") +
                            std::string("QUILLBECK_LAUNCHER_VERSION=3.1.5\0", 33) + "rest";
  struct Case {
    const char* what;
    std::string bytes;
    std::string requested;
    std::string announced;  // empty: refused
  };
  const std::vector<Case> cases{
      {"taken from the binary", built, "", "3.1.5"},
      {"given and equal", built, "3.1.5", "3.1.5"},
      {"given and equal as numbers", built, "3.1.5.0", "3.1.5.0"},
      {"given and different (the loop)", built, "3.1.6", ""},
      {"given and older", built, "3.1.4", ""},
      {"no version in the binary, none given",
       "\x7f"
       "ELF",
       "", ""},
      {"no version in the binary, given",
       "\x7f"
       "ELF",
       "3.2", "3.2"},
      {"the marker alone is no version", std::string("QUILLBECK_LAUNCHER_VERSION=\0", 28) + built, "", "3.1.5"},
      {"two different versions", built + std::string("QUILLBECK_LAUNCHER_VERSION=4.0\0", 31), "", ""},
      {"without its end", "QUILLBECK_LAUNCHER_VERSION=3.1.5", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto announced = announced_launcher_version(c.bytes, c.requested);
    if (c.announced.empty()) {
      EXPECT_FALSE(announced) << *announced;
    } else {
      ASSERT_TRUE(announced) << announced.error();
      EXPECT_EQ(*announced, c.announced);
    }
  }
}

}  // namespace
}  // namespace launcher::publish
