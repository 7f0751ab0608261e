#pragma once
// Window icons: ICO files (PNG or BMP entries, with the BMP transparency mask) and plain PNG or
// JPEG images, decoded into 8-bit RGBA.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace launcher {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // straight alpha, rows top to bottom
};

// The largest (then deepest) entry of an ICO file.
Result<RgbaImage, std::string> decode_ico(std::span<const uint8_t> bytes);
// An ICO file, or any image stb_image reads.
Result<RgbaImage, std::string> decode_icon_image(std::span<const uint8_t> bytes);

// The built-in 32 x 32, 16-colour icon used when "client.ico" is not there.
std::span<const uint8_t> builtin_icon_bytes();

}  // namespace launcher
