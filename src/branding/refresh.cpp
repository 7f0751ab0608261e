#include "branding/refresh.h"

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "branding/color.h"
#include "branding/logo.h"
#include "common/text.h"

namespace launcher {

namespace {

using nlohmann::json;

constexpr auto BOOTSTRAP_TIME_LIMIT = std::chrono::seconds(10);

struct BootstrapValues {
  std::string display;
  std::string header;
  Rgb primary;
  Rgb secondary;
  Rgb accent;
  std::string logo_url;
};

// The text at a path of object members, trimmed; nothing when the path does not lead to a
// string or the string is only white space.
std::optional<std::string> text_at(const json& document, std::initializer_list<const char*> path) {
  const json* node = &document;
  for (const char* member : path) {
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(member);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  const std::string_view trimmed = trim(node->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Rgb color_at(const json& document, const char* name, Rgb fallback) {
  const auto text = text_at(document, {"bootstrap", "colors", name});
  if (!text) return fallback;
  return parse_color(*text).value_or(fallback);
}

BootstrapValues read_bootstrap(const json& document, const std::string& base) {
  const auto server_name = text_at(document, {"server", "name"});
  const auto title = text_at(document, {"bootstrap", "title"});
  const auto logo = text_at(document, {"bootstrap", "logo"});
  BootstrapValues values;
  values.display = server_name.value_or(std::string(DEFAULT_TENANT_NAME));
  values.header = title ? *title : values.display;
  values.primary = color_at(document, "primary", DEFAULT_PRIMARY_COLOR);
  values.secondary = color_at(document, "secondary", DEFAULT_SECONDARY_COLOR);
  values.accent = color_at(document, "accent", DEFAULT_ACCENT_COLOR);
  values.logo_url = logo ? *logo : fmt::format("{}/tenancy/assets/settings/general/logo.png", base);
  return values;
}

uint64_t wall_clock_ms() {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<uint64_t>(since_epoch.count());
}

// The bootstrap document, or nothing on any failure (no answer, an error status, a broken body,
// text that is not UTF-8 or not JSON).
std::optional<json> fetch_bootstrap(HttpClient& http, const std::string& base) {
  HttpRequest request;
  request.url = fmt::format("{}/api/bootstrap/v3?_t={}", base, wall_clock_ms());
  request.headers = {
      {"User-Agent", std::string(BRANDING_USER_AGENT)},
      {"Cache-Control", "no-cache, no-store, max-age=0"},
      {"Pragma", "no-cache"},
  };
  request.time_limit = BOOTSTRAP_TIME_LIMIT;
  std::string body;
  BodySink sink;
  sink.on_chunk = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  const auto result = http.get(request, sink);
  if (!result || result->end != BodyEnd::Complete) return std::nullopt;
  if (!is_valid_utf8(body)) return std::nullopt;
  json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

void hand_logo_to_window(const BrandingJob& job, std::shared_ptr<const DecodedLogo> logo) {
  if (job.branding_result) {
    job.branding_result->update([&](std::shared_ptr<const DecodedLogo>& slot) { slot = std::move(logo); });
  }
  if (job.reporter) job.reporter->logo_changed();
}

// Brings the logo up to date; changes the job's appearance only for what actually changed.
void refresh_logo(BrandingJob& job, const std::string& logo_url, bool cached_logo_usable) {
  Appearance& appearance = job.appearance;
  HttpRequest request;
  request.url = logo_url;
  request.headers = {{"User-Agent", std::string(BRANDING_USER_AGENT)}};
  if (cached_logo_usable && appearance.logo_url == logo_url && appearance.logo_modified) {
    request.headers.emplace_back("If-Modified-Since", *appearance.logo_modified);
  }

  auto result = job.http->fetch_body(request, LOGO_BYTE_LIMIT, BodyLimit::KeepFirstPart);
  if (!result) {
    const auto* error = std::get_if<HttpError>(&result.error());
    const int status = error != nullptr ? error->status() : 0;
    if (status == 404 || status == 410) {  // the tenant has no logo (any more)
      hand_logo_to_window(job, nullptr);
      std::error_code ignored;
      std::filesystem::remove(branding_dir(job.game_dir) / LOGO_FILE, ignored);
      appearance.logo_url.reset();
      appearance.logo_modified.reset();
    }
    return;  // no answer, a broken body or another error status: keep what there is
  }
  // 304 (the cached logo is current) and any other success but 200 leave everything as it is.
  if (result->response.status != 200 || result->bytes.empty()) return;

  std::optional<std::string> modified;
  if (const auto header = result->response.header("Last-Modified")) {
    const std::string_view trimmed = trim(*header);
    if (!trimmed.empty()) modified = std::string(trimmed);
  }
  auto logo = decode_logo(result->bytes);
  if (!logo) return;
  hand_logo_to_window(job, std::move(*logo));
  // The address and stamp describe "logo.bin": if the new file could not be stored, the old
  // ones stay, or the next start would revalidate the old image with the new stamp and keep it.
  if (!write_cache_file(branding_dir(job.game_dir), LOGO_FILE, result->bytes)) return;
  appearance.logo_url = logo_url;
  appearance.logo_modified = std::move(modified);
}

}  // namespace

void refresh_branding(BrandingJob job) {
  Appearance& appearance = job.appearance;

  // The cached logo first, so the header shows it while the network is asked.
  bool cached_logo_usable = false;
  if (appearance.logo_bytes) {
    if (auto logo = decode_logo(*appearance.logo_bytes)) {
      hand_logo_to_window(job, std::move(*logo));
      cached_logo_usable = true;
    } else {
      appearance.logo_bytes.reset();
      appearance.logo_modified.reset();
    }
  }
  if (!job.http) return;

  std::string base = job.base_url;
  while (base.ends_with('/')) base.pop_back();
  const auto document = fetch_bootstrap(*job.http, base);
  if (!document) return;

  const BootstrapValues values = read_bootstrap(*document, base);
  if (job.reporter) job.reporter->show_header(values.header, values.primary, values.secondary, values.accent);
  appearance.title = values.header;
  appearance.display_name = values.display;
  appearance.primary = values.primary;
  appearance.secondary = values.secondary;
  appearance.accent = values.accent;

  refresh_logo(job, values.logo_url, cached_logo_usable);

  (void)write_cache_file(branding_dir(job.game_dir), APPEARANCE_FILE, appearance_document(appearance));
}

}  // namespace launcher
