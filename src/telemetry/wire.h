#pragma once
// What every telemetry body shares: ids, times, the release name, the client identifier and the
// JSON text form.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace launcher {

// The runtime word in the client identifier and in the "runtime" context.
inline constexpr std::string_view RUNTIME_NAME = "cpp";
inline constexpr std::string_view SENTRY_CLIENT = "quillbeck-launcher-cpp/1.0";

// 32 lower-case hexadecimal digits: wall-clock nanoseconds xor (a process-wide counter << 80),
// so two ids made in the same nanosecond still differ.
std::string new_event_id();
// Seconds since 1970 with the fraction; 0 when the clock reads earlier.
double unix_time_seconds();
// "launcher@" and the launcher version written with four parts ("3.1.4" gives "launcher@3.1.4.0").
std::string release_name();
std::string four_part_version(std::string_view version);

// Compact JSON with members in ascending byte order (the default object type is a sorted map);
// ill-formed UTF-8 is replaced rather than refused.
std::string json_text(const nlohmann::json& value);

// "{}", the item header and the payload, each on a line of its own ended by a line feed.
std::string envelope_text(const nlohmann::json& item_header, const nlohmann::json& payload);

// "Sentry sentry_version=7, sentry_client=..., sentry_key={key}".
std::string sentry_auth_text(std::string_view public_key);

}  // namespace launcher
