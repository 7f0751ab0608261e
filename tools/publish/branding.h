#pragma once
// The tenant's look as the launcher fetches it: a small branding file from the tenant becomes the
// bootstrap document, and its logo is copied into the tree under a name that changes with it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// True when the launcher reads the text as a colour: "#rgb", "#rrggbb", "#aarrggbb", "rgb(r,g,b)"
// or "rgba(r,g,b,...)".
bool is_launcher_color(std::string_view text);

// "png" or "jpg" from the image's first bytes; nothing for any other content.
std::optional<std::string> logo_extension(std::string_view bytes);

std::string bootstrap_json(const Branding& branding, const std::optional<std::string>& logo_url);

}  // namespace launcher::publish
