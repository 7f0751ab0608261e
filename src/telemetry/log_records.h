#pragma once
// Structured log records: warning and error lines of the launcher's log, one per envelope.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace launcher {

// The record for one line: level "error" or "warn", the already scrubbed body.
nlohmann::json build_log_record(std::string_view level, std::string_view body);
nlohmann::json log_item_header();
// The whole envelope text for one record.
std::string log_envelope_text(const nlohmann::json& record);
// Builds the record and posts its envelope on a sender thread; the result is not looked at.
void send_log_item(std::string_view level, std::string_view body);

// telemetry_log with the bucket clock given, for tests; telemetry_log passes the milliseconds
// since its first call.
void telemetry_log_at(std::string_view line, std::string_view kind, int64_t now_ms);
void reset_log_clock();

}  // namespace launcher
