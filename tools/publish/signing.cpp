/*
 * Makes, loads and uses Ed25519 keys through OpenSSL, and defines the text that a launcher
 * update's signature covers. generate and load both end in a SigningKey that owns one EVP_PKEY;
 * write_key_pair builds on generate and the two exports. To sign an update, a caller formats
 * launcher_update_statement and passes it to sign_base64; verify_signature takes the same text,
 * the base64 and the public key in hex. Failures to generate, load or sign come back as text.
 */
#include "publish/signing.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "crypto/ed25519.h"
#include "platform/file.h"

namespace launcher::publish {

namespace {

// Raw Ed25519 sizes, fixed by the algorithm: hex turns the 32 bytes into 64 digits, base64 turns
// the 64 into 88 characters.
constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

// Takes the oldest entry of this thread's OpenSSL error queue and then empties the rest, so that a
// later failure does not report a stale reason.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string base64(const unsigned char* bytes, std::size_t n) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 64 bytes need 4 * 22 + 1 = 89, and the resize cuts that to 88.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Strict standard base64 with padding; nothing for any other text.
std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // An equals sign may stand only in the last two places, and the check after next refuses it
    // when another character follows: "ab==" and "abc=" pass, "ab=c" does not.
    const bool padding = c == '=' && i + 2 >= text.size();
    if (!alphabet && !padding) return std::nullopt;
    if (padding && i + 1 < text.size() && text[i + 1] != '=') return std::nullopt;
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so these are taken off here: 88 characters
  // decode to 66 bytes, and a closing "==" leaves 64.
  std::size_t length = static_cast<std::size_t>(n);
  if (text.ends_with("=="))
    length -= 2;
  else if (text.ends_with("="))
    length -= 1;
  out.resize(length);
  return out;
}

}  // namespace

// Defined here so that the header needs no OpenSSL. The destructor and the moves below stand in
// this file for the same reason: unique_ptr can delete Impl only where it is complete.
struct SigningKey::Impl {
  Pkey key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Result<SigningKey, std::string> SigningKey::generate() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return unexpected("cannot make an Ed25519 key: " + openssl_error());
  auto impl = std::make_unique<Impl>();
  impl->key.reset(key);
  return SigningKey(std::move(impl));
}

Result<SigningKey, std::string> SigningKey::load(const std::filesystem::path& pem_file) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(pem_file.c_str(), "r"));
  if (!bio)
    return unexpected(fmt::format("cannot read the signing key {}: {}", pem_file.string(), std::strerror(errno)));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return unexpected(fmt::format("{} holds no readable private key: {}", pem_file.string(), openssl_error()));
  // The PEM reader accepts other key types too, such as RSA. They are turned away here, before a
  // SigningKey exists, as the export and signing code counts on Ed25519 sizes.
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return unexpected(fmt::format("{} is not an Ed25519 key", pem_file.string()));
  }
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return SigningKey(std::move(impl));
}

std::string SigningKey::public_key_hex() const {
  unsigned char raw[PUBLIC_KEY_BYTES];
  std::size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(impl_->key.get(), raw, &n) != 1) return {};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", raw[i]);
  return out;
}

std::string SigningKey::private_key_pem() const {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  // The bytes at data belong to the BIO and go with it on return, so they are copied into the
  // string first.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string, std::string> SigningKey::sign_base64(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char signature[SIGNATURE_BYTES];
  std::size_t n = sizeof signature;
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes in
  // with a single call; OpenSSL offers no piecewise update for it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &n, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return unexpected("cannot sign: " + openssl_error());
  }
  return base64(signature, n);
}

Result<std::string, std::string> write_key_pair(const std::filesystem::path& prefix) {
  auto key = SigningKey::generate();
  if (!key) return unexpected(key.error());
  std::filesystem::path private_path = prefix, public_path = prefix;
  private_path += ".key";
  public_path += ".pub";
  const std::string pem = key->private_key_pem();
  const std::string hex = key->public_key_hex();
  if (pem.empty() || hex.size() != 2 * PUBLIC_KEY_BYTES) return unexpected("cannot export the key: " + openssl_error());

  // Created owner-only from the start, and never over an existing key.
  auto file = platform::File::open(private_path, platform::File::CREATE_EXCLUSIVE | platform::File::NO_FOLLOW, 0600);
  if (!file) {
    if (file.error() == std::errc::file_exists) {
      return unexpected(fmt::format("{} already exists; not replacing a key", private_path.string()));
    }
    return unexpected(fmt::format("cannot create {}: {}", private_path.string(), file.error().message()));
  }
  auto written = file->write_all(pem);
  // A step runs only if the one before it succeeded. On failure the partial file is removed, as it
  // would make the next attempt stop at "already exists".
  if (written) written = file->sync();
  if (written) written = file->close();
  if (!written) {
    (void)file->close();
    ::unlink(private_path.c_str());
    return unexpected(fmt::format("cannot write {}: {}", private_path.string(), written.error().message()));
  }
  if (auto pub = platform::write_file(public_path, hex + "\n"); !pub) {
    return unexpected(fmt::format("cannot write {}: {}", public_path.string(), pub.error().message()));
  }
  return hex;
}

std::string launcher_update_statement(std::string_view version, uint64_t size, std::string_view sha256_hex) {
  // These are the signed bytes, so a changed space, field order or final line break makes existing
  // signatures fail. A version must not hold a line break, or it would add lines of its own.
  return fmt::format("quillbeck launcher update v1\nversion {}\nsize {}\nsha256 {}\n", version, size, sha256_hex);
}

bool verify_signature(std::string_view public_key_hex, std::string_view message, std::string_view signature_base64) {
  const auto signature = unbase64(signature_base64);
  return signature && ed25519_signature_valid(message, *signature, public_key_hex);
}

}  // namespace launcher::publish
