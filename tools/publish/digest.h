#pragma once
// One pass over a file for what the list announces about it (size, CRC-32) and what its version
// is made from (a SHA-256 of the content).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace launcher::publish {

struct FileDigest {
  uint64_t size = 0;
  uint32_t crc32 = 0;
  std::string sha256_hex;  // 64 lower-case digits
};

Result<FileDigest, std::string> digest_file(const std::filesystem::path& path);

// The same three facts over bytes that arrive in pieces (an entry read out of an archive), so no
// whole file is ever held.
class StreamDigest {
 public:
  StreamDigest();
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  // False when SHA-256 is not available; finish() then gives no digest.
  bool ok() const;
  void add(const void* bytes, std::size_t n);
  // The digest of everything added; the stream is done after it.
  FileDigest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

uint32_t crc32_of(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The version of a listed file: stable while its name and content stay, different otherwise
// (the name takes part so that two names never share a key, even with equal content).
std::string file_version(std::string_view name, std::string_view content_sha256_hex);

// Eight lower-case hexadecimal digits, the form the list writes CRCs in.
std::string crc_hex(uint32_t crc);

}  // namespace launcher::publish
