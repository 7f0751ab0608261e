#include "self_update/failed_versions.h"

#include <system_error>

#include "net/http_client.h"
#include "platform/file.h"
#include "self_update/announcement.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

fs::path backup_dir(const fs::path& executable_path) { return executable_path.parent_path() / "_update/_old"; }
// A plain file beside the backup: it only has to last until the restart is decided, and the next
// engine run clears it with the backup.
fs::path pending_file(const fs::path& executable_path) { return backup_dir(executable_path) / "launcher.pending"; }
// In a folder of its own, which the engine's clearing of the backups leaves alone: it has to last.
fs::path failed_file(const fs::path& executable_path) {
  return backup_dir(executable_path) / "launcher" / "failed_version";
}

constexpr std::size_t RECORD_MAX_BYTES = 256;

Result<void, std::string> write_record(const fs::path& file, std::string_view version) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return unexpected(IoError::from_os_code(error.value()).text);
  if (auto written = platform::write_file_atomically(file, version, 0644); !written) {
    return unexpected(IoError::from_os_code(written.error().value()).text);
  }
  return {};
}

std::optional<std::string> read_record(const fs::path& file) {
  auto bytes = platform::read_whole_file(file, RECORD_MAX_BYTES, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

Result<void, std::string> note_pending_version(const fs::path& executable_path, std::string_view version) {
  return write_record(pending_file(executable_path), version);
}

std::optional<std::string> pending_version(const fs::path& executable_path) {
  return read_record(pending_file(executable_path));
}

void clear_pending_version(const fs::path& executable_path) {
  std::error_code ignored;
  fs::remove(pending_file(executable_path), ignored);
}

Result<void, std::string> remember_failed_version(const fs::path& executable_path, std::string_view version) {
  // Only ever raised: an older failure says nothing more than a newer one.
  if (auto known = failed_version(executable_path); known && !is_newer_version(parse_version_parts(version), *known)) {
    return {};
  }
  return write_record(failed_file(executable_path), version);
}

std::optional<std::vector<uint32_t>> failed_version(const fs::path& executable_path) {
  auto text = read_record(failed_file(executable_path));
  if (!text) return std::nullopt;
  return parse_version_parts(*text);
}

}  // namespace launcher
