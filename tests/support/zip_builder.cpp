#include "zip_builder.h"

#include <zip.h>
#include <zlib.h>

#include <stdexcept>

#include "temp_dir.h"

namespace launcher::test {

std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const std::string path = (dir / "archive.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& e : entries) {
    zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
    if (source == nullptr || zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("zip_close failed");
  }
  return read_file(path);
}

uint32_t crc32_of(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace launcher::test
