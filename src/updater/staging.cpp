#include "updater/staging.h"

#include <set>
#include <string>

#include "net/job_error.h"
#include "updater/unicode_lower.h"

namespace launcher {

namespace fs = std::filesystem;

Result<void, std::error_code> make_writable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  const fs::perms perms = status.permissions();
  constexpr fs::perms write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if ((perms & write_bits) != fs::perms::none) return {};
  fs::permissions(path, perms | write_bits, fs::perm_options::replace, ec);
  if (ec) return unexpected(ec);
  return {};
}

void clear_old_files(const fs::path& staging_dir) {
  const fs::path old_dir = staging_dir / OLD_FILES_DIR_NAME;
  std::error_code ec;
  fs::directory_iterator it(old_dir, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  for (const auto& file : files) {
    (void)make_writable(file);
    fs::remove(file, ec);
  }
  fs::remove(old_dir, ec);  // only succeeds when nothing is left in it
}

void clean_staging(const std::vector<DownloadJob>& plan, const fs::path& staging_dir) {
  std::error_code ec;
  fs::directory_iterator it(staging_dir, ec);
  if (ec) return;
  std::set<std::string> keys;
  for (const auto& job : plan) keys.insert(unicode_lower(job.key));

  struct Stale {
    fs::path path;
    bool is_dir;
  };
  std::vector<Stale> stale;
  const std::string part_suffix = PART_SUFFIX;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) continue;
    const std::string lower = unicode_lower(it->path().filename().string());
    if (status.type() == fs::file_type::directory) {
      if (lower == OLD_FILES_DIR_NAME || keys.count(lower) != 0) continue;
      stale.push_back({it->path(), true});
      continue;
    }
    if (lower.size() > part_suffix.size() && lower.ends_with(part_suffix) &&
        keys.count(lower.substr(0, lower.size() - part_suffix.size())) != 0) {
      continue;
    }
    stale.push_back({it->path(), false});
  }
  for (const auto& entry : stale) {
    if (entry.is_dir) {
      remove_dir_all_retrying(entry.path);
    } else {
      remove_file_retrying(entry.path);
    }
  }
}

}  // namespace launcher
