#pragma once
// A minimal PNG writer for test output and fixtures: 8-bit RGBA, stored (uncompressed) deflate.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace launcher::test {

// The PNG file for straight-alpha RGBA pixels, rows top to bottom.
std::string encode_png(int width, int height, const std::vector<uint8_t>& rgba);
bool write_png(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& rgba);

}  // namespace launcher::test
