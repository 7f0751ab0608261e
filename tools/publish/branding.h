#pragma once
// The tenant's look as the launcher fetches it: a small branding file from the tenant becomes the
// bootstrap document, and its logo is copied into the tree under a name that changes with it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace launcher::publish {

// The branding file, a JSON object with the optional members "name", "title", "logo" (an image
// path relative to the branding file) and "colors" with "primary", "secondary" and "accent".
struct Branding {
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> primary, secondary, accent;
  std::optional<std::filesystem::path> logo;  // resolved against the branding file's folder
};

Result<Branding, std::string> read_branding(const std::filesystem::path& file);

struct BrandColor {
  uint8_t r = 0, g = 0, b = 0;
};

// The colour the launcher reads from the text, as it reads it (a leading alpha is not used).
std::optional<BrandColor> launcher_color(std::string_view text);

// WCAG contrast ratio, from 1 (same luminance) to 21 (black on white).
double contrast_ratio(BrandColor a, BrandColor b);

// One line for every text a branding colour paints with a contrast below 3:1 against the window
// fill behind that text.
std::vector<std::string> contrast_warnings(const Branding& branding);

// True when the launcher reads the text as a colour: "#rgb", "#rrggbb", "#aarrggbb", "rgb(r,g,b)"
// or "rgba(r,g,b,...)".
bool is_launcher_color(std::string_view text);

// "png" or "jpg" from the image's first bytes; nothing for any other content.
std::optional<std::string> logo_extension(std::string_view bytes);

std::string bootstrap_json(const Branding& branding, const std::optional<std::string>& logo_url);

}  // namespace launcher::publish
