#pragma once
// Small ZIP archives for fixtures, written with libzip.

#include <string>
#include <utility>
#include <vector>

namespace launcher::test {

struct ZipEntry {
  std::string name;
  std::string content;
};

// The bytes of a deflated archive holding the entries in order.
std::string make_zip(const std::vector<ZipEntry>& entries);

// CRC-32 of the bytes, as ZIP archives record it.
uint32_t crc32_of(std::string_view bytes);

}  // namespace launcher::test
