#pragma once
// What a tenant's build compiles in. The values come from the build settings (see the README);
// each executable links exactly one generated definition of them.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace launcher {

struct TenantInfo {
  std::string_view slug;
  std::string_view display_name;
  std::string_view base_url;        // website and update-server base, no trailing slash
  std::string_view server_address;  // dotted IPv4, "0.0.0.0" where none is given
  uint16_t server_port;
  bool flag;  // carried along; the launcher does not read it
};

// The twelve rows of the tenant table.
std::span<const TenantInfo> tenant_table();

extern const std::string_view DEFAULT_TENANT_SLUG;
// Telemetry project address; empty means telemetry is off.
extern const std::string_view SENTRY_DSN;
// Ed25519 public key in hex that launcher updates must be signed with; empty when not required.
extern const std::string_view UPDATE_PUBLIC_KEY;

}  // namespace launcher
