#pragma once
// The colour syntax of the tenant's bootstrap document: "#RGB", "#RRGGBB", "#AARRGGBB" (alpha
// ignored), "rgb(r, g, b)" and "rgba(r, g, b, a)" (alpha ignored). Names are not accepted.

#include <optional>
#include <string_view>

#include "common/rgb.h"

namespace launcher {

std::optional<Rgb> parse_color(std::string_view text);

}  // namespace launcher
