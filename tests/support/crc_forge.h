#pragma once
// CRC-32 collisions for fixtures: CRC-32 is linear, so four bytes appended to any content can give
// it any CRC-32 at all. A package built from such content passes every CRC check.

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::test {

// `prefix` followed by the four bytes that make the CRC-32 (as ZIP records it) of the whole `wanted`.
std::string with_forged_crc32(std::string_view prefix, uint32_t wanted);

}  // namespace launcher::test
