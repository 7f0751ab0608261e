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
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                          static_cast<int>(bytes.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  if (width <= 0 || height <= 0) {
    stbi_image_free(pixels);
    return std::nullopt;
  }
  auto logo = std::make_shared<DecodedLogo>();
  logo->width = width;
  logo->height = height;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  logo->rgba.assign(pixels, pixels + size);
  stbi_image_free(pixels);

  // The window blends premultiplied colours, so each colour is scaled by its alpha here once.
  for (std::size_t i = 0; i < size; i += 4) {
    const unsigned alpha = logo->rgba[i + 3];
    if (alpha == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      logo->rgba[i + c] = static_cast<uint8_t>((logo->rgba[i + c] * alpha + 127) / 255);
    }
  }
  return std::shared_ptr<const DecodedLogo>(std::move(logo));
}

}  // namespace launcher
