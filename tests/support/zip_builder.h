#pragma once
// ZIP archives for fixtures, built with libzip, the library the launcher reads them with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::test {

struct ZipEntry {
  // DOS date-time fields as stored (the format keeps seconds in steps of two).
  struct Dos {
    int year, month, day, hour, minute, second;
  };

  // A constructor rather than an aggregate, so {name, content} needs no initializers for the rest.
  ZipEntry(std::string name_, std::string content_, std::optional<Dos> dos_ = std::nullopt, bool stored_ = false)
      : name(std::move(name_)), content(std::move(content_)), dos(dos_), stored(stored_) {}

  std::string name;  // a name ending in '/' is a folder entry
  std::string content;
  std::optional<Dos> dos;  // nothing leaves libzip's default, the current time
  bool stored;             // no compression instead of deflate
};

// The bytes of an archive holding the entries in order.
std::string make_zip(const std::vector<ZipEntry>& entries);

// CRC-32 of the bytes, as ZIP archives record it.
uint32_t crc32_of(std::string_view bytes);
// The archive with one recorded field of `entry` rewritten, in its local and central header.
enum class RecordedField { Method, Crc, CompressedSize, Size };
std::string with_recorded(std::string zip, const std::string& entry, RecordedField field, uint32_t value);
// The archive with the uncompressed size it records for `entry` rewritten, in its local and
// central header (a package that lies about its content).
std::string with_recorded_size(std::string zip, const std::string& entry, uint32_t size);

}  // namespace launcher::test
