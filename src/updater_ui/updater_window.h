#pragma once
// The updater window over a running session: opens the branded window, draws the session until
// it closes and reports what happened. The session itself is run by its runner.

#include <filesystem>
#include <optional>
#include <string>

#include "branding/appearance.h"
#include "common/result.h"
#include "session/session_link.h"
#include "updater_ui/ico_image.h"

namespace launcher {

// Blocks until the window has closed and returns the final outcome it closed itself for (nothing
// when the user closed it). When the window system or the window cannot be had, returns the
// toolkit's error text without having touched the session. `logo` is followed for the header.
Result<WindowClosed, std::string> run_updater_window(SessionLink& link, const BrandingResult& logo);

// The window icon: "client.ico" in the folder when it is there and decodes, else the built-in
// one; nothing when neither gives a picture.
std::optional<RgbaImage> load_window_icon(const std::optional<std::filesystem::path>& executable_dir);

}  // namespace launcher
