#pragma once
// The tenant's look: header text, three colours and a logo, cached in "Data/Launcher".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"
#include "common/rgb.h"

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

// A logo decoded on the branding thread: width x height pixels of 8-bit RGBA with straight alpha
// (rgba.size() == width * height * 4), rows top to bottom, ready for an RGBA texture upload. The
// window uploads these bytes as they are on its own thread and blends them with straight alpha.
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

inline constexpr std::string_view APPEARANCE_FILE = "appearance.json";
inline constexpr std::string_view LOGO_FILE = "logo.bin";

// Reads "appearance.json" and "logo.bin" from the branding folder. A missing or damaged document
// gives an Appearance with every field absent; a missing, unreadable or empty logo gives no
// logo bytes. Never fails.
Appearance load_appearance(const std::filesystem::path& branding_dir);

// The strict reading of "appearance.json": nothing when the text is not exactly one object with
// the known keys of the right types (a key given twice, a wrong type, a colour that is not three
// integers 0..255, or anything after the object). Unknown keys are ignored.
std::optional<Appearance> parse_appearance_document(std::string_view text);

// "appearance.json" as written: two-space indentation, keys in their fixed order, absent fields as
// null, no final line break. The logo bytes are not part of it.
std::string appearance_document(const Appearance& appearance);

// Writes a cache file through "{name}.tmp" and a rename, creating the folder (and its parents)
// first, so a reader sees the old file or the new one, never half of one.
Result<void, std::string> write_cache_file(const std::filesystem::path& branding_dir, std::string_view name,
                                           std::string_view bytes);

}  // namespace launcher
