#pragma once
// Small logo images made in the test itself.

#include <cstdint>
#include <string>
#include <vector>

namespace launcher::test {

// An 8-bit RGBA PNG of the given pixels (row by row, four bytes each), compressed with stored
// deflate blocks so no compressor is needed.
std::string make_png(int width, int height, const std::vector<uint8_t>& rgba);
// A width x height PNG filled with one colour.
std::string make_solid_png(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
// The same with real deflate, a row at a time, so a picture of hundreds of megapixels stays a
// small file and is never held whole while it is made.
std::string make_large_solid_png(int width, int height);
// A 4 x 2 baseline JPEG filled with (0x33, 0x66, 0xCC).
std::string small_jpeg();

}  // namespace launcher::test
