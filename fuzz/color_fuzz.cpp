// libs: branding
// Tenant colours on arbitrary bytes; whatever is accepted must come back unchanged as "#rrggbb".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "branding/color.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto color = launcher::parse_color(text);
  if (!color) return 0;
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", color->r, color->g, color->b);
  if (launcher::parse_color(hex) != color) std::abort();
  return 0;
}
