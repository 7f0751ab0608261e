/*
 * Creates a self-signed certificate with OpenSSL, writes it and its key as PEM files and serves
 * one fixed body over HTTPS with them. The files must exist before the server is built, since
 * httplib loads them by path. The request counter is shared with the handler. A client that
 * rejects the certificate breaks off during the handshake and so never raises it.
 */
#include "tls_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace launcher::test {

namespace {

// The free function is part of the type, so the smart pointers need no deleter argument and cannot
// be built with the wrong one.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends it after the existing
  // extensions.
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

void write_pem(const std::filesystem::path& path, auto&& write) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open output");
  // The result is kept until the file is closed, so a failed write does not leak the handle when
  // check() throws.
  const bool ok = write(f) == 1;
  std::fclose(f);
  check(ok, "write PEM");
}

}  // namespace

CertificateFiles make_self_signed_certificate(const std::filesystem::path& folder) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one hour ago until 24 hours from now, so a clock slightly behind still accepts the
  // dates.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Names and usage a browser would accept, so the only thing wrong is that nobody vouches for it.
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, hence the comparison with 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  CertificateFiles files{folder / "server.crt", folder / "server.key"};
  write_pem(files.certificate, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  write_pem(files.key,
            [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return files;
}

struct SelfSignedHttpsServer::Impl {
  Impl(const CertificateFiles& files) : server(files.certificate.c_str(), files.key.c_str()) {}
  httplib::SSLServer server;
  std::thread thread;
};

// files_ is made from folder_, so folder_ has to be declared before it in the class.
SelfSignedHttpsServer::SelfSignedHttpsServer(std::string body)
    : files_(make_self_signed_certificate(folder_.path())), served_(std::make_shared<std::atomic<int>>(0)) {
  impl_ = std::make_unique<Impl>(files_);
  auto& server = impl_->server;
  EXPECT_TRUE(server.is_valid()) << "the HTTPS server did not take its certificate";
  // The handler captures its own reference to the counter instead of this.
  auto served = served_;
  server.Get(".*", [served, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    served->fetch_add(1);
    res.set_content(body, "application/json");
  });
  port_ = server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SelfSignedHttpsServer::~SelfSignedHttpsServer() {
  impl_->server.stop();
  // A std::thread destroyed while still joinable ends the process, so it is joined before impl_
  // goes.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The host matches the certificate's IP entry, so the name check passes and only trust in the
// issuer is lacking.
std::string SelfSignedHttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace launcher::test
