/*
 * Converts between clock instants, local calendar fields and Unix time, leaving time zone rules to
 * the C library.
 */
#include "platform/local_time.h"

#include <cerrno>
#include <ctime>

namespace launcher::platform {

LocalTime to_local_time(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  auto seconds = duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
  // The cast above cuts toward zero, so -0.5 s is already 0 here; -5 s is raised to 0.
  if (seconds < 0) seconds = 0;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return LocalTime{};
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<int64_t> local_to_unix_seconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  // -1 is also the valid second before 1970, so it counts as failure only when errno was set since
  // the reset above.
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(t);
}

int64_t unix_time_millis() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace launcher::platform
