// libcrypto, opened when the first digest is taken or the first signature checked instead of
// before main: mapped, relocated and started before the first line ran, it and libzip (which pulls
// it in) took about 2 ms of the start, and their symbols lengthened every look-up the GL driver
// makes while the window is created. When it cannot be opened, digests and signature checks fail
// as they do when OpenSSL refuses one.
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace {

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

struct CryptoFunctions {
  void (*clear_error)() = nullptr;
  int (*decode_block)(unsigned char*, const unsigned char*, int) = nullptr;
  int (*encode_block)(unsigned char*, const unsigned char*, int) = nullptr;
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*) = nullptr;
  int (*digest_init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*digest_update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
  int (*digest_final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
  int (*verify_init)(EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*, ENGINE*, EVP_PKEY*) = nullptr;
  int (*verify)(EVP_MD_CTX*, const unsigned char*, size_t, const unsigned char*, size_t) = nullptr;
  EVP_MD_CTX* (*context_new)() = nullptr;
  void (*context_free)(EVP_MD_CTX*) = nullptr;
  EVP_PKEY* (*raw_public_key)(int, ENGINE*, const unsigned char*, size_t) = nullptr;
  void (*key_free)(EVP_PKEY*) = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
};

CryptoFunctions open_library() {
  CryptoFunctions f;
  void* library = dlopen(LAUNCHER_CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return f;
  const bool complete =
      bind(library, "ERR_clear_error", f.clear_error) && bind(library, "EVP_DecodeBlock", f.decode_block) &&
      bind(library, "EVP_EncodeBlock", f.encode_block) && bind(library, "EVP_Digest", f.digest) &&
      bind(library, "EVP_DigestInit_ex", f.digest_init) && bind(library, "EVP_DigestUpdate", f.digest_update) &&
      bind(library, "EVP_DigestFinal_ex", f.digest_final) && bind(library, "EVP_DigestVerifyInit", f.verify_init) &&
      bind(library, "EVP_DigestVerify", f.verify) && bind(library, "EVP_MD_CTX_new", f.context_new) &&
      bind(library, "EVP_MD_CTX_free", f.context_free) &&
      bind(library, "EVP_PKEY_new_raw_public_key", f.raw_public_key) && bind(library, "EVP_PKEY_free", f.key_free) &&
      bind(library, "EVP_sha256", f.sha256);
  // A library without one of them is not the one built against; none of it is used.
  if (!complete) return CryptoFunctions{};
  return f;
}

// Opened once, by whichever thread asks first; the others wait for it.
const CryptoFunctions& crypto() {
  static const CryptoFunctions functions = open_library();
  return functions;
}

// Contexts, keys and digest types exist only when the library was opened, so a call on one finds
// it loaded.
bool loaded() { return crypto().sha256 != nullptr; }

}  // namespace

extern "C" {

void ERR_clear_error() {
  if (loaded()) crypto().clear_error();
}

// -1 is the library's own answer to text that is not base64.
int EVP_DecodeBlock(unsigned char* out, const unsigned char* text, int length) {
  return loaded() ? crypto().decode_block(out, text, length) : -1;
}

int EVP_EncodeBlock(unsigned char* out, const unsigned char* bytes, int length) {
  return loaded() ? crypto().encode_block(out, bytes, length) : 0;
}

int EVP_Digest(const void* data, size_t count, unsigned char* digest, unsigned int* size, const EVP_MD* type,
               ENGINE* engine) {
  return loaded() ? crypto().digest(data, count, digest, size, type, engine) : 0;
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  return loaded() ? crypto().digest_init(context, type, engine) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count) {
  return loaded() ? crypto().digest_update(context, data, count) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
  return loaded() ? crypto().digest_final(context, digest, size) : 0;
}

int EVP_DigestVerifyInit(EVP_MD_CTX* context, EVP_PKEY_CTX** key_context, const EVP_MD* type, ENGINE* engine,
                         EVP_PKEY* key) {
  return loaded() ? crypto().verify_init(context, key_context, type, engine, key) : 0;
}

int EVP_DigestVerify(EVP_MD_CTX* context, const unsigned char* signature, size_t signature_length,
                     const unsigned char* data, size_t data_length) {
  return loaded() ? crypto().verify(context, signature, signature_length, data, data_length) : 0;
}

EVP_MD_CTX* EVP_MD_CTX_new() { return loaded() ? crypto().context_new() : nullptr; }

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
  if (loaded()) crypto().context_free(context);
}

EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* engine, const unsigned char* key, size_t length) {
  return loaded() ? crypto().raw_public_key(type, engine, key, length) : nullptr;
}

void EVP_PKEY_free(EVP_PKEY* key) {
  if (loaded()) crypto().key_free(key);
}

const EVP_MD* EVP_sha256() { return loaded() ? crypto().sha256() : nullptr; }

}  // extern "C"
