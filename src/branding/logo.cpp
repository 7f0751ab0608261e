#include "branding/logo.h"

#include <climits>
#include <cstdlib>

// The decoder is compiled into this file only, with internal linkage, so another module may use
// its own copy without the two clashing at link time.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb_image.h>

namespace launcher {

std::optional<std::shared_ptr<const DecodedLogo>> decode_logo(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0;
  int height = 0;
  int channels = 0;
  // The header alone: a small file can announce a picture of gigabytes.
  if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0) return std::nullopt;
  if (width <= 0 || height <= 0 || width > MAX_LOGO_SIDE || height > MAX_LOGO_SIDE) return std::nullopt;

  stbi_uc* pixels = stbi_load_from_memory(data, length, &width, &height, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  if (width <= 0 || height <= 0 || width > MAX_LOGO_SIDE || height > MAX_LOGO_SIDE) {
    stbi_image_free(pixels);
    return std::nullopt;
  }
  // Straight alpha, as decoded: the window's texture is blended that way, so this is the only
  // copy the window uploads as it is.
  auto logo = std::make_shared<DecodedLogo>();
  logo->width = width;
  logo->height = height;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  logo->rgba.assign(pixels, pixels + size);
  stbi_image_free(pixels);
  return std::shared_ptr<const DecodedLogo>(std::move(logo));
}

}  // namespace launcher
