/*
 * Makes the ids, times, version text and JSON text that telemetry bodies are built from. Ids and
 * timestamps read the same wall clock, and the atomic counter is the one piece of shared state, so
 * callers on several threads need no lock.
 */
#include "telemetry/wire.h"

#include <atomic>
#include <chrono>

#include "common/version.h"

namespace launcher {

namespace {

std::atomic<uint64_t> event_id_counter{0};

// Nanoseconds since 1970, 0 for a clock set before it.
uint64_t wall_clock_nanoseconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

void append_hex(std::string& out, uint64_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  // Highest digit first with leading zeros kept: each value gives 16 digits, so an id has 32.
  for (int shift = 60; shift >= 0; shift -= 4) out += DIGITS[(value >> shift) & 0xF];
}

}  // namespace

std::string new_event_id() {
  // A 128-bit number: the nanoseconds in the low half, xor the counter shifted left by 80 bits,
  // which lands in the high half shifted by 16.
  const uint64_t count = event_id_counter.fetch_add(1);
  const uint64_t low = wall_clock_nanoseconds();
  // Count 1 gives a high half of 0000000000010000.
  const uint64_t high = count << 16;
  std::string id;
  id.reserve(32);
  append_hex(id, high);
  append_hex(id, low);
  return id;
}

double unix_time_seconds() { return static_cast<double>(wall_clock_nanoseconds()) / 1e9; }

std::string four_part_version(std::string_view version) {
  std::string out;
  int parts = 0;
  std::size_t start = 0;
  while (parts < 4 && start <= version.size()) {
    std::size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) dot = version.size();
    if (parts > 0) out += '.';
    const std::string_view part = version.substr(start, dot - start);
    out += part.empty() ? std::string_view("0") : part;
    ++parts;
    start = dot + 1;
  }
  for (; parts < 4; ++parts) out += ".0";
  return out;
}

std::string release_name() { return "launcher@" + four_part_version(LAUNCHER_VERSION); }

std::string json_text(const nlohmann::json& value) {
  // Indent -1 keeps the text on one line, and line feeds inside strings are escaped;
  // envelope_text() relies on that for its line framing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string envelope_text(const nlohmann::json& item_header, const nlohmann::json& payload) {
  return "{}\n" + json_text(item_header) + "\n" + json_text(payload) + "\n";
}

std::string sentry_auth_text(std::string_view public_key) {
  return "Sentry sentry_version=7, sentry_client=" + std::string(SENTRY_CLIENT) +
         ", sentry_key=" + std::string(public_key);
}

}  // namespace launcher
