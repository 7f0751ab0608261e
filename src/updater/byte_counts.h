#pragma once
// Byte counts from a server are bounded before they are used: lengths above the signed 64-bit range
// count as absent, and totals saturate instead of wrapping, so no text ever shows a negative count.

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace launcher {

inline constexpr int64_t MAX_BYTE_COUNT = std::numeric_limits<int64_t>::max();

// A length a server sent; nothing when it is above the signed 64-bit range.
inline std::optional<int64_t> as_length(std::optional<uint64_t> value) {
  if (!value || *value > static_cast<uint64_t>(MAX_BYTE_COUNT)) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// a + b for counts of bytes: negative parts count as 0, the sum stops at the largest count.
inline int64_t saturating_add(int64_t a, int64_t b) {
  a = a < 0 ? 0 : a;
  b = b < 0 ? 0 : b;
  return b > MAX_BYTE_COUNT - a ? MAX_BYTE_COUNT : a + b;
}

// Moves a counter from one share to another (total - old + new), kept within 0 and the largest
// count whatever was added before.
inline void replace_share(std::atomic<uint64_t>& total, int64_t old_share, int64_t new_share) {
  uint64_t current = total.load();
  for (;;) {
    const int64_t now =
        current > static_cast<uint64_t>(MAX_BYTE_COUNT) ? MAX_BYTE_COUNT : static_cast<int64_t>(current);
    const int64_t removed = old_share < 0 ? 0 : (old_share > now ? now : old_share);
    const int64_t next = saturating_add(now - removed, new_share);
    if (total.compare_exchange_weak(current, static_cast<uint64_t>(next))) return;
  }
}

}  // namespace launcher
