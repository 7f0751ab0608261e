/*
 * Finds a ZIP archive's central directory from its end and turns each record into a name, a
 * decoded DOS time and a local header offset. Both public readers wrap their source in a callback
 * that delivers exactly the requested piece or fails, and one template parses through it, so files
 * and memory buffers follow the same path. The parser locates the end record, lets a ZIP64 record
 * replace its numbers, loads the directory in one read and walks it. A broken structure gives up
 * the whole list, while a bad date or offset only leaves that field empty.
 */
#include "updater/zip_dos_times.h"

#include <fstream>

#include "platform/local_time.h"

namespace launcher {

namespace {

constexpr uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_EOCD_SIZE = 56;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t MAX_COMMENT = 65535;

// Little-endian, built from the highest byte down: 50 4b 05 06 gives 0x06054b50. There is no
// bounds check, so callers first make sure that at + bytes fits.
uint64_t le(const std::string& b, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

bool read_at(std::ifstream& in, uint64_t offset, std::size_t size, std::string& out) {
  out.assign(size, '\0');
  // An earlier short read leaves the stream failed, and seeking and reading would then do nothing.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

// Date 0x58CF splits into 44, 6 and 15, which is 15 June 2024; time 0x6BAF splits into 13, 29 and
// 15, which is 13:29:30.
std::optional<DosDateTime> decode(uint16_t time, uint16_t date) {
  if (date == 0) return std::nullopt;
  DosDateTime t;
  t.year = 1980 + (date >> 9);
  t.month = (date >> 5) & 0x0f;
  t.day = date & 0x1f;
  t.hour = time >> 11;
  t.minute = (time >> 5) & 0x3f;
  t.second = 2 * (time & 0x1f);
  // The bit fields can hold more than a calendar or clock allows: a month of 13 to 15, or stored
  // seconds of 30, which double to 60.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

// The local header's offset, from its 32-bit field or, when that is saturated, the ZIP64 extra
// field, which lists the saturated sizes first.
std::optional<uint64_t> local_offset_of(const std::string& cd, std::size_t at, std::size_t name_len,
                                        std::size_t extra_len) {
  constexpr uint64_t SATURATED = 0xFFFFFFFF;
  const uint64_t offset = le(cd, at + 42, 4);
  if (offset != SATURATED) return offset;
  // The offset follows whichever sizes are saturated, 8 bytes each: with both it starts 16 bytes
  // into the block's data, with one 8, with none 0.
  std::size_t skip = 0;
  if (le(cd, at + 24, 4) == SATURATED) skip += 8;
  if (le(cd, at + 20, 4) == SATURATED) skip += 8;
  const std::size_t extra = at + CENTRAL_HEADER_SIZE + name_len;
  for (std::size_t p = 0; p + 4 <= extra_len;) {
    const std::size_t length = le(cd, extra + p + 2, 2);
    // The caller has checked that the whole record lies inside cd, so staying within extra_len
    // also keeps these reads inside it.
    if (p + 4 + length > extra_len) return std::nullopt;
    if (le(cd, extra + p, 2) == 0x0001) {
      if (skip + 8 > length) return std::nullopt;
      return le(cd, extra + p + 4 + skip, 8);
    }
    p += 4 + length;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The archive's bytes, from a file or from memory: `read_at(offset, size, out)` fills out with exactly
// that piece, or fails.
template <typename Read>
std::optional<std::vector<CentralEntry>> central_directory_of(uint64_t end, Read read_at) {
  if (end < EOCD_SIZE) return std::nullopt;

  // The end record may be followed by a comment of up to 65535 bytes, so it starts within the last
  // 65557 bytes.
  const uint64_t tail_size = std::min<uint64_t>(end, EOCD_SIZE + MAX_COMMENT);
  std::string tail;
  if (!read_at(end - tail_size, static_cast<std::size_t>(tail_size), tail)) return std::nullopt;
  std::optional<std::size_t> eocd;
  // Searches backwards from the last place a full record fits, so the signature nearest the end
  // wins. Testing before the decrement lets index 0 be tried without wrapping: a 22-byte tail
  // tries just that one.
  for (std::size_t i = tail.size() - EOCD_SIZE + 1; i-- > 0;) {
    if (le(tail, i, 4) == EOCD_SIGNATURE) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  uint64_t count = le(tail, *eocd + 10, 2);
  uint64_t cd_size = le(tail, *eocd + 12, 4);
  uint64_t cd_offset = le(tail, *eocd + 16, 4);

  const uint64_t eocd_pos = end - tail_size + *eocd;
  if (eocd_pos >= ZIP64_LOCATOR_SIZE) {
    std::string locator;
    if (read_at(eocd_pos - ZIP64_LOCATOR_SIZE, ZIP64_LOCATOR_SIZE, locator) &&
        le(locator, 0, 4) == ZIP64_LOCATOR_SIGNATURE) {
      std::string record;
      // Once a locator is found its record must be readable; there is no falling back to the
      // 32-bit numbers.
      if (!read_at(le(locator, 8, 8), ZIP64_EOCD_SIZE, record) || le(record, 0, 4) != ZIP64_EOCD_SIGNATURE) {
        return std::nullopt;
      }
      count = le(record, 32, 8);
      cd_size = le(record, 40, 8);
      cd_offset = le(record, 48, 8);
    }
  }
  // Compared by subtraction, because cd_offset + cd_size could overflow with 64-bit values from
  // the archive.
  if (cd_offset > end || cd_size > end - cd_offset) return std::nullopt;

  std::string cd;
  if (!read_at(cd_offset, static_cast<std::size_t>(cd_size), cd)) return std::nullopt;
  std::vector<CentralEntry> entries;
  std::size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // at never passes cd.size(), since each record is checked before it is stepped over, so the
    // subtraction cannot wrap. A count higher than the records present fails here.
    if (cd.size() - at < CENTRAL_HEADER_SIZE || le(cd, at, 4) != CENTRAL_SIGNATURE) return std::nullopt;
    const auto time = static_cast<uint16_t>(le(cd, at + 12, 2));
    const auto date = static_cast<uint16_t>(le(cd, at + 14, 2));
    const std::size_t name_len = le(cd, at + 28, 2);
    const std::size_t extra_len = le(cd, at + 30, 2);
    const std::size_t comment_len = le(cd, at + 32, 2);
    const std::size_t record = CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len;
    if (cd.size() - at < record) return std::nullopt;
    entries.push_back({cd.substr(at + CENTRAL_HEADER_SIZE, name_len), decode(time, date),
                       local_offset_of(cd, at, name_len, extra_len)});
    at += record;
  }
  return entries;
}

}  // namespace

std::optional<std::vector<CentralEntry>> read_central_directory(const std::filesystem::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto end = static_cast<uint64_t>(in.tellg());
  return central_directory_of(
      end, [&](uint64_t offset, std::size_t size, std::string& out) { return read_at(in, offset, size, out); });
}

std::optional<std::vector<CentralEntry>> read_central_directory(std::string_view archive) {
  return central_directory_of(archive.size(), [&](uint64_t offset, std::size_t size, std::string& out) {
    // substr would throw on an offset past the end and quietly shorten a piece that is too long.
    if (offset > archive.size() || size > archive.size() - offset) return false;
    out.assign(archive.substr(static_cast<std::size_t>(offset), size));
    return true;
  });
}

std::optional<int64_t> dos_time_to_unix(const DosDateTime& t) {
  auto seconds = platform::local_to_unix_seconds(t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (!seconds || *seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace launcher
