/*
 * Splits a DSN into scheme, key, host and project by cutting at the first "://", "@" and "/" in
 * turn, and builds the store and envelope endpoints from the pieces.
 */
#include "common/text.h"
#include "telemetry/telemetry.h"

namespace launcher {

std::optional<DsnParts> parse_dsn(std::string_view dsn) {
  const std::string_view text = trim(dsn);
  if (text.empty()) return std::nullopt;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, scheme_end);
  const std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view key = rest.substr(0, at);
  const std::string_view after_key = rest.substr(at + 1);
  const std::size_t slash = after_key.find('/');
  // The first slash after the key ends the host, so a port stays with the host and further slashes
  // stay in the project.
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = after_key.substr(0, slash);
  const std::string_view project = after_key.substr(slash + 1);
  if (key.empty() || host.empty() || project.empty()) return std::nullopt;

  // Project "7" gives paths ending in "/api/7/store/" and "/api/7/envelope/".
  const std::string base = std::string(scheme) + "://" + std::string(host) + "/api/" + std::string(project);
  return DsnParts{base + "/store/", base + "/envelope/", std::string(key)};
}

}  // namespace launcher
