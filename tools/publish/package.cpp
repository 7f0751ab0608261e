#include "publish/package.h"

#include <fmt/format.h>
#include <zip.h>

#include "platform/file.h"
#include "publish/digest.h"

namespace launcher::publish {

namespace {

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

std::string open_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// libzip wrote the archive through its own descriptor; its data is synced through a new one.
Result<void, std::string> sync_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::File::READ_ONLY);
  if (!file) return unexpected(file.error().message());
  if (auto synced = file->sync(); !synced) return unexpected(synced.error().message());
  return {};
}

// libzip works out, on its first zip_open, which source operations opening for writing needs, and
// keeps them in two static masks that it fills one after the other without a lock. A thread whose
// zip_open runs between the two stores sees a mask of all bits, finds its file not writable and
// refuses ZIP_TRUNCATE as "Read-only archive". The packing threads start together, so each publish
// process could hit this on its first packages. One open on this thread, through an in-memory
// source, fills both masks before any concurrent open.
void settle_libzip_open_masks() {
  static const bool settled = [] {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (source != nullptr) {
      if (zip_t* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error); archive != nullptr) {
        zip_discard(archive);  // frees the source as well
      } else {
        zip_source_free(source);
      }
    }
    zip_error_fini(&error);
    return true;
  }();
  (void)settled;
}

Result<void, std::string> write_archive(const PackageEntry& entry, const std::filesystem::path& temp) {
  settle_libzip_open_masks();
  int code = 0;
  zip_t* archive = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return unexpected(fmt::format("cannot create {}: {}", temp.string(), open_error(code)));
  zip_source_t* source = zip_source_file(archive, entry.source.c_str(), 0, -1);
  if (source == nullptr) {
    std::string message = archive_error(archive);
    zip_discard(archive);
    return unexpected(fmt::format("cannot read {}: {}", entry.source.string(), message));
  }
  const zip_int64_t index = zip_file_add(archive, entry.entry_name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    std::string message = archive_error(archive);
    zip_source_free(source);
    zip_discard(archive);
    return unexpected(fmt::format("cannot add {}: {}", entry.entry_name, message));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  bool ok = zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) == 0;
  if (ok && entry.modified > 0) ok = zip_file_set_mtime(archive, i, static_cast<time_t>(entry.modified), 0) == 0;
  if (ok && entry.unix_mode) {
    ok = zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX,
                                          (static_cast<zip_uint32_t>(0100000 | *entry.unix_mode)) << 16) == 0;
  }
  if (!ok) {
    std::string message = archive_error(archive);
    zip_discard(archive);
    return unexpected(fmt::format("cannot set up {}: {}", entry.entry_name, message));
  }
  // The data is read and compressed here.
  if (zip_close(archive) != 0) {
    std::string message = archive_error(archive);
    zip_discard(archive);
    return unexpected(fmt::format("cannot write {}: {}", temp.string(), message));
  }
  return {};
}

// The file may have changed between its digest and its packing; the list must describe exactly
// what the archive holds.
Result<void, std::string> check_archive(const PackageEntry& entry, const std::filesystem::path& temp) {
  int code = 0;
  zip_t* archive = zip_open(temp.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) return unexpected(fmt::format("cannot read back {}: {}", temp.string(), open_error(code)));
  zip_stat_t st;
  zip_stat_init(&st);
  const bool found = zip_get_num_entries(archive, 0) == 1 && zip_stat_index(archive, 0, 0, &st) == 0;
  zip_discard(archive);
  if (!found) return unexpected(fmt::format("{} does not hold exactly one entry", temp.string()));
  if (st.size != entry.expected_size || st.crc != entry.expected_crc32) {
    return unexpected(fmt::format("{} changed while it was packed (size {} CRC {} became size {} CRC {})",
                                  entry.source.string(), entry.expected_size, crc_hex(entry.expected_crc32), st.size,
                                  crc_hex(st.crc)));
  }
  return {};
}

}  // namespace

Result<uint64_t, std::string> write_package(const PackageEntry& entry, const std::filesystem::path& destination) {
  std::filesystem::path temp = destination;
  temp += ".tmp";
  std::error_code ec;
  auto fail = [&](std::string message) -> Result<uint64_t, std::string> {
    std::filesystem::remove(temp, ec);
    return unexpected(std::move(message));
  };
  if (auto r = write_archive(entry, temp); !r) return fail(r.error());
  if (auto r = check_archive(entry, temp); !r) return fail(r.error());
  if (auto r = sync_file(temp); !r) return fail(fmt::format("cannot flush {}: {}", temp.string(), r.error()));
  const uint64_t size = std::filesystem::file_size(temp, ec);
  if (ec) return fail(fmt::format("cannot read the size of {}: {}", temp.string(), ec.message()));
  std::filesystem::rename(temp, destination, ec);
  if (ec) return fail(fmt::format("cannot move {} into place: {}", destination.string(), ec.message()));
  return size;
}

}  // namespace launcher::publish
