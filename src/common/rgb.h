#pragma once
// An 8-bit RGB colour, and the header colours the launcher shows until its tenant names its own.

#include <cstdint>

namespace launcher {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb DEFAULT_PRIMARY_COLOR{0xE3, 0xE3, 0xE3};
inline constexpr Rgb DEFAULT_SECONDARY_COLOR{0x80, 0x90, 0xA2};
inline constexpr Rgb DEFAULT_ACCENT_COLOR{0x5A, 0x6A, 0x78};

}  // namespace launcher
