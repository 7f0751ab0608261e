#pragma once
// Logo decoding on the branding thread; the window makes its texture from the result.

#include <memory>
#include <optional>
#include <string_view>

#include "branding/appearance.h"

namespace launcher {

// The largest logo side in pixels; at most 64 MiB of decoded RGBA. Checked from the header, before
// anything is decoded.
inline constexpr int MAX_LOGO_SIDE = 4096;

// Decodes PNG or JPEG bytes (the format is taken from the content) into 8-bit RGBA with straight
// alpha. Nothing for bytes that are no such image, or one of zero width or height or wider or
// higher than MAX_LOGO_SIDE.
std::optional<std::shared_ptr<const DecodedLogo>> decode_logo(std::string_view bytes);

}  // namespace launcher
