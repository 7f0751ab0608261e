#pragma once
// Wall-clock readings in the user's local time.

#include <chrono>
#include <cstdint>
#include <optional>

namespace launcher::platform {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The instant converted with the system's local-time rules; instants before 1970 count as
// 1970-01-01 00:00:00 UTC.
LocalTime to_local_time(std::chrono::system_clock::time_point instant);
// Seconds since 1970 of a local date and time, with daylight saving decided by the system;
// nothing when the system cannot convert it.
std::optional<int64_t> local_to_unix_seconds(int year, int month, int day, int hour, int minute, int second);
// Milliseconds since 1970 (0 when the clock reads earlier).
int64_t unix_time_millis();

}  // namespace launcher::platform
