#pragma once
// Logo decoding on the branding thread; the window makes its texture from the result.

#include <memory>
#include <optional>
#include <string_view>

#include "branding/appearance.h"

namespace launcher {

// Decodes PNG or JPEG bytes (the format is taken from the content) into premultiplied 8-bit
// RGBA. Nothing for bytes that are no such image or one of zero width or height.
std::optional<std::shared_ptr<const DecodedLogo>> decode_logo(std::string_view bytes);

}  // namespace launcher
