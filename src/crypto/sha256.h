#pragma once
// SHA-256 over bytes that arrive in pieces or all at once, and the hex form digests are written in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace launcher {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once the library has failed; finish() then gives nothing.
  bool ok() const { return !failed_; }
  void add(const void* bytes, std::size_t n);
  void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
  // The digest of everything added since the start or the last finish(); nothing when the library
  // failed on the way. The hash then starts over on the same context, so one object can hash many
  // messages without allocating again.
  std::optional<Sha256Digest> finish();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
  bool failed_ = false;
};

// The digest of bytes at hand. Throws std::bad_alloc when the library cannot hash (it fails only
// for want of memory), so no caller ever compares against a digest that was not made.
Sha256Digest sha256(std::string_view bytes);

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace launcher
