#pragma once
// An HTTPS server on 127.0.0.1 whose certificate nobody trusts: a key and a self-signed
// certificate (for 127.0.0.1 and localhost, valid now) are made fresh in a temporary folder. It
// answers every GET with a fixed body and counts the requests that got through the handshake.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace launcher::test {

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM
};

// A P-256 key and a self-signed certificate for it, written into the folder.
CertificateFiles make_self_signed_certificate(const std::filesystem::path& folder);

class SelfSignedHttpsServer {
 public:
  explicit SelfSignedHttpsServer(std::string body);
  ~SelfSignedHttpsServer();
  SelfSignedHttpsServer(const SelfSignedHttpsServer&) = delete;
  SelfSignedHttpsServer& operator=(const SelfSignedHttpsServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "https://127.0.0.1:{port}"
  const CertificateFiles& files() const { return files_; }
  // Requests answered, i.e. ones whose client accepted the certificate.
  int requests_served() const { return served_->load(); }

 private:
  struct Impl;
  TempDir folder_;
  CertificateFiles files_;
  std::shared_ptr<std::atomic<int>> served_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace launcher::test
