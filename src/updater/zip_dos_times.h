#pragma once
// The DOS date-time fields of a ZIP archive's central directory, as stored. The ZIP reader only
// offers them already converted to an instant, and some versions prefer an extra field's UTC
// time; the engine wants the stored wall-clock fields, read as local time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct DosDateTime {
  int year = 1980;  // 1980 + stored year
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;  // 2 x stored field
};

struct CentralEntry {
  std::string raw_name;                  // the stored name bytes, to match against the reader's entry
  std::optional<DosDateTime> modified;   // nothing when the date field is zero or out of range
  std::optional<uint64_t> local_offset;  // of the entry's local header; nothing when unreadable
};

// Entries in central-directory order; nothing when the directory cannot be read.
std::optional<std::vector<CentralEntry>> read_central_directory(const std::filesystem::path& archive);
// The same, of an archive held in memory.
std::optional<std::vector<CentralEntry>> read_central_directory(std::string_view archive);

// Seconds since 1970 of a DOS date-time taken as local time; nothing before 1970 or when the
// system cannot convert it.
std::optional<int64_t> dos_time_to_unix(const DosDateTime& time);

}  // namespace launcher
