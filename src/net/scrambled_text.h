#pragma once
// Fixed product texts kept out of the binary's plain strings. The text is scrambled at compile
// time and unscrambled into a fresh string just before use. Each byte is combined by exclusive-or
// with bits 23 to 30 of a 32-bit counter that starts at `seed` and grows by `step` per byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace launcher {

constexpr uint8_t scramble_key_byte(uint32_t seed, uint32_t step, std::size_t index) {
  const uint32_t counter = seed + static_cast<uint32_t>(index) * step;
  return static_cast<uint8_t>((counter >> 23) & 0xFFu);
}

template <std::size_t N>
struct ScrambledText {
  std::array<uint8_t, N> bytes{};
  uint32_t seed = 0;
  uint32_t step = 0;

  static constexpr std::size_t size() { return N; }

  std::string unscramble() const {
    std::string out(N, '\0');
    for (std::size_t i = 0; i < N; ++i) {
      out[i] = static_cast<char>(bytes[i] ^ scramble_key_byte(seed, step, i));
    }
    return out;
  }
};

// N counts the literal's terminating zero, which is not stored.
template <std::size_t N>
consteval ScrambledText<N - 1> scramble(const char (&text)[N], uint32_t seed, uint32_t step) {
  ScrambledText<N - 1> out;
  out.seed = seed;
  out.step = step;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    out.bytes[i] = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) ^ scramble_key_byte(seed, step, i));
  }
  return out;
}

}  // namespace launcher
