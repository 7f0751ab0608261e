#include "updater/own_files.h"

#include <array>

#include "updater/staging.h"
#include "updater/unicode_lower.h"

namespace launcher {

namespace {

// The branding cache, "Data/Launcher", and everything in it.
constexpr std::string_view BRANDING_CACHE = "data/launcher";

}  // namespace

bool is_launcher_own_path(std::string_view relative, std::string_view executable_name) {
  const std::string lower = unicode_lower(relative);
  const std::string first = lower.substr(0, lower.find('/'));
  if (first == STAGING_DIR_NAME) return true;
  if (lower == BRANDING_CACHE || lower.starts_with(std::string(BRANDING_CACHE) + "/")) return true;
  // These sit directly in the folder (the markers in a job folder, the others in the game folder);
  // a package may not place a file under either name in either place.
  const std::array<std::string_view, 4> top_level = {CLIENT_LOCK_NAME, STARTUP_ERROR_LOG_NAME, COMPLETE_MARKER_NAME,
                                                     MARKER_TEMPORARY_NAME};
  for (std::string_view own : top_level) {
    if (lower == own) return true;
  }
  return !executable_name.empty() && lower == unicode_lower(executable_name);
}

}  // namespace launcher
