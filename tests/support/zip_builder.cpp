/*
 * Builds ZIP archives through libzip in a temporary folder and returns their bytes, and rewrites
 * header fields in such bytes afterwards. make_zip() adds the entries one by one through
 * add_entry() and hands the open archive to fail() when a step goes wrong. with_recorded() works
 * on the finished bytes without libzip, so the recorded value can contradict the content.
 */
#include "zip_builder.h"

#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "temp_dir.h"

namespace launcher::test {

namespace {

// Ends the archive's life: the message is composed first because zip_discard() frees the handle
// that the error text comes from.
[[noreturn]] void fail(zip_t* archive, const std::string& what) {
  const std::string message = what + ": " + zip_strerror(archive);
  zip_discard(archive);
  throw std::runtime_error(message);
}

zip_int64_t add_entry(zip_t* archive, const ZipEntry& e) {
  // libzip appends the slash of a folder name itself, so it is cut off here.
  if (!e.name.empty() && e.name.back() == '/') {
    return zip_dir_add(archive, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
  }
  // The 0 leaves the buffer with the caller. libzip reads it as late as zip_close(), so the
  // entries must live until then.
  zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
  if (source == nullptr) return -1;
  const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(source);  // the archive took it only on success
  return index;
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const std::string path = (dir / "archive.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& e : entries) {
    const zip_int64_t index = add_entry(archive, e);
    if (index < 0) fail(archive, "adding " + e.name + " failed");
    const auto at = static_cast<zip_uint64_t>(index);
    if (e.stored && zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0) fail(archive, "storing failed");
    if (e.dos) {
      // 13:45:30 becomes 13 << 11 | 45 << 5 | 15 = 28079.
      const auto time = static_cast<zip_uint16_t>((e.dos->hour << 11) | (e.dos->minute << 5) | (e.dos->second / 2));
      // 2024-03-05 becomes 44 << 9 | 3 << 5 | 5 = 22629; the seven bits for the year reach from
      // 1980 to 2107.
      const auto date = static_cast<zip_uint16_t>(((e.dos->year - 1980) << 9) | (e.dos->month << 5) | e.dos->day);
      if (zip_file_set_dostime(archive, at, time, date, 0) != 0) fail(archive, "setting the DOS time failed");
    }
  }
  // The file is written here, and a failed close leaves the handle open, so fail() still has to
  // discard it.
  if (zip_close(archive) != 0) fail(archive, "zip_close failed");
  return read_file(path);
}

uint32_t crc32_of(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string with_recorded(std::string zip, const std::string& entry, RecordedField field, uint32_t value) {
  // Offsets of the field in the local and in the central header.
  const auto [local, central] = field == RecordedField::Method           ? std::pair{8, 10}
                                : field == RecordedField::Crc            ? std::pair{14, 16}
                                : field == RecordedField::CompressedSize ? std::pair{18, 20}
                                                                         : std::pair{22, 24};
  const std::size_t width = field == RecordedField::Method ? 2 : 4;  // little-endian, low bytes first
  // A central header has 46 fixed bytes before its name and a local one 30, so this bound keeps
  // both name comparisons and both copies inside the string.
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, entry.size(), entry) == 0) {
      std::memcpy(zip.data() + at + local, &value, width);
    }
    if (zip.compare(at, 4, "PK\x01\x02") == 0 && zip.compare(at + 46, entry.size(), entry) == 0) {
      std::memcpy(zip.data() + at + central, &value, width);
    }
  }
  return zip;
}

std::string with_recorded_size(std::string zip, const std::string& entry, uint32_t size) {
  return with_recorded(std::move(zip), entry, RecordedField::Size, size);
}

}  // namespace launcher::test
