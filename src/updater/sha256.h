#pragma once
// SHA-256 over bytes that arrive in pieces, so a file is hashed while it is written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace launcher {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* bytes, std::size_t n);
  // The digest of everything added; nothing when the library failed on the way.
  std::optional<Sha256Digest> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool failed_ = false;
};

// The digest of a file's content, read once through a fixed buffer; nothing when it cannot be read.
std::optional<Sha256Digest> sha256_of_file(const std::filesystem::path& path);

}  // namespace launcher
