#pragma once
// The background refresh of the tenant's look: shows the cached logo, asks the tenant's site for
// its bootstrap document, hands header text and colours to the window, brings the logo up to date
// and writes the cache for the next start.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "branding/appearance.h"
#include "common/rgb.h"
#include "net/http_client.h"

namespace launcher {

inline constexpr std::string_view BRANDING_USER_AGENT = "Quillbeck-Client-Updater/2.0";
inline constexpr std::string_view DEFAULT_TENANT_NAME = "Brimvale";
// A logo is read up to this many bytes; a longer one is cut there (and then usually fails to
// decode, which leaves the old logo in place).
inline constexpr std::size_t LOGO_BYTE_LIMIT = 8 * 1024 * 1024;

// How the refresh shows what it learned. The session implements it (header text and colours in
// the session state, a redraw of the window); tests record the calls. Called from the branding
// thread, which may outlive the worker.
class BrandingReporter {
 public:
  virtual ~BrandingReporter() = default;

  // The header text and colours from the tenant's bootstrap document.
  virtual void show_header(std::string_view text, Rgb primary, Rgb secondary, Rgb accent) = 0;
  // The logo in the branding result has changed (or is gone): the window should draw again.
  virtual void logo_changed() = 0;
};

struct BrandingJob {
  std::string base_url;
  std::filesystem::path game_dir;                   // the launcher folder; the cache lives in branding_dir(game_dir)
  Appearance appearance;                            // as loaded from the cache when the window was set up
  std::shared_ptr<BrandingReporter> reporter;       // may be empty: nothing is shown then
  std::shared_ptr<HttpClient> http;                 // the session's client; the refresh may outlive the worker
  std::shared_ptr<BrandingResult> branding_result;  // shared with the window
};

// Thread body; nobody waits for it. Every failure is silent: what could not be refreshed stays as
// it was, and whatever was learned before the failure is kept.
void refresh_branding(BrandingJob job);

}  // namespace launcher
