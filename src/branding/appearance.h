#pragma once
// The tenant's look: header text, three colours and a logo, cached in "Data/Launcher".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "session/state.h"

namespace launcher {

struct Appearance {
  std::optional<std::string> title;
  std::optional<std::string> display_name;
  std::optional<Rgb> primary;
  std::optional<Rgb> secondary;
  std::optional<Rgb> accent;
  std::optional<std::string> logo_url;
  std::optional<std::string> logo_modified;
  std::optional<std::string> logo_bytes;  // content of "logo.bin"; not part of "appearance.json"
};

// A logo decoded on the branding thread: premultiplied 8-bit RGBA, rows top to bottom. The window
// turns it into its texture on its own thread.
struct DecodedLogo {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The slot through which the branding refresh hands the logo to the window; empty means no logo.
using BrandingResult = Guarded<std::shared_ptr<const DecodedLogo>>;

// The launcher folder joined with "Data" and "Launcher".
inline std::filesystem::path branding_dir(const std::filesystem::path& game_dir) {
  return game_dir / "Data" / "Launcher";
}

}  // namespace launcher
