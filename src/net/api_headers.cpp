/*
 * Builds the headers and addresses for requests to the update server. The identification texts are
 * scrambled at compile time and unscrambled on each call, and API addresses get the current time
 * appended so that no cache can answer with an older copy.
 */
#include "net/api_headers.h"

#include <fmt/format.h>

#include "common/text.h"
#include "net/scrambled_text.h"

namespace launcher {

namespace {

constexpr auto FILE_LIST_IDENTIFICATION =
    scramble("Quillbeck-Launcher/3.1.4 (macOS; x64) FileList/3", 0x5A17C3E9u, 0x9E3779B1u);
constexpr auto LAUNCHER_UPDATE_IDENTIFICATION =
    scramble("Quillbeck-Launcher/3.1.4 (Macintosh; Intel Mac OS X 10_15_7) Updater/3.1", 0x2C8B41D7u, 0x7F4A7C15u);
// The count excludes a terminating null; changing the text's length stops the build until this
// number follows.
static_assert(LAUNCHER_UPDATE_IDENTIFICATION.size() == 72);

}  // namespace

std::string api_identification(ApiIdentity which) {
  std::string text = which == ApiIdentity::FileList ? FILE_LIST_IDENTIFICATION.unscramble()
                                                    : LAUNCHER_UPDATE_IDENTIFICATION.unscramble();
  if (!is_valid_utf8(text)) return {};
  return text;
}

HeaderList api_headers(ApiIdentity which) {
  return HeaderList{
      {"User-Agent", api_identification(which)},
      {"Pragma", "no-cache"},
      {"Cache-Control", "no-cache, no-store, must-revalidate"},
      {"X-Platform", "macos"},
      {"X-Arch", "x64"},
  };
}

HeaderList package_download_headers() { return HeaderList{{"User-Agent", std::string(PACKAGE_USER_AGENT)}}; }

// The result views the caller's characters and must not outlive them. A base of slashes alone
// becomes empty.
std::string_view trim_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return base_url;
}

int64_t unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

// The path brings its own leading slash and no query: "host//" and "/list" at 5 ms give
// "host/list?_t=5".
std::string cache_busting_url(std::string_view base_url, std::string_view path) {
  return fmt::format("{}{}?_t={}", trim_trailing_slashes(base_url), path, unix_millis_now());
}

}  // namespace launcher
