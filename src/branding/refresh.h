#pragma once
// The background refresh of the tenant's look: shows the cached logo, asks the tenant's site for
// its bootstrap document, puts header text and colours into the session state, brings the logo
// up to date and writes the cache for the next start.

#include <filesystem>
#include <memory>
#include <string>

#include "branding/appearance.h"
#include "net/http_client.h"
#include "session/state.h"

namespace launcher {

inline constexpr std::string_view BRANDING_USER_AGENT = "Quillbeck-Client-Updater/2.0";
inline constexpr std::string_view DEFAULT_TENANT_NAME = "Brimvale";
// A logo is read up to this many bytes; a longer one is cut there (and then usually fails to
// decode, which leaves the old logo in place).
inline constexpr std::size_t LOGO_BYTE_LIMIT = 8 * 1024 * 1024;

struct BrandingJob {
  std::string base_url;
  std::filesystem::path game_dir;                   // the launcher folder; the cache lives in branding_dir(game_dir)
  Appearance appearance;                            // as loaded from the cache when the window was set up
  SessionHandle session;                            // a clone of the worker's
  std::shared_ptr<HttpClient> http;                 // the session's client; the refresh may outlive the worker
  std::shared_ptr<BrandingResult> branding_result;  // shared with the window
};

// Thread body; nobody waits for it. Every failure is silent: what could not be refreshed stays as
// it was, and whatever was learned before the failure is kept.
void refresh_branding(BrandingJob job);

}  // namespace launcher
