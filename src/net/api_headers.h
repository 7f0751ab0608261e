#pragma once
// Request headers and addresses of the update server's API.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace launcher {

// Which request an API identification text belongs to; each has its own stored text.
enum class ApiIdentity {
  FileList,
  LauncherUpdate,  // also sent with the launcher package download
};

// Every JSON API request is limited to 10 s in total.
inline constexpr std::chrono::milliseconds API_TIME_LIMIT{10'000};
// Package downloads, the branding document and the logo identify the client with this.
inline constexpr std::string_view PACKAGE_USER_AGENT = "Quillbeck-Client-Updater/2.0";

// The identification text, unscrambled now; empty when the result is not valid UTF-8.
std::string api_identification(ApiIdentity which);
// User-Agent, Pragma, Cache-Control, X-Platform, X-Arch, in that order.
HeaderList api_headers(ApiIdentity which);
// Only "User-Agent: Quillbeck-Client-Updater/2.0".
HeaderList package_download_headers();

// The base address with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view base_url);
// Wall-clock milliseconds since 1970-01-01 (0 when the clock reads earlier).
int64_t unix_millis_now();
// "{base without trailing slashes}{path}?_t={milliseconds now}".
std::string cache_busting_url(std::string_view base_url, std::string_view path);

}  // namespace launcher
