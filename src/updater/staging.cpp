#include "updater/staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "net/job_error.h"
#include "platform/file.h"
#include "updater/commit_record.h"
#include "updater/unicode_lower.h"

namespace launcher {

namespace fs = std::filesystem;

uint64_t staging_digest_of_lowered(std::string_view lowered_relative_path, std::string_view version) {
  // FNV-1a, 64 bits: short and stable; the plan still refuses two jobs that share a name.
  uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
  };
  mix(lowered_relative_path);
  mix(std::string_view("\0", 1));  // path and version cannot run into each other
  mix(version);
  return hash;
}

std::string staging_name_of_digest(uint64_t digest) { return fmt::format("{:016x}", digest); }

std::string staging_name_of(std::string_view relative_path, std::string_view version) {
  return staging_name_of_digest(staging_digest_of_lowered(unicode_lower(relative_path), version));
}

namespace {
// The longest name one folder entry may have on the file systems the launcher runs on.
constexpr std::size_t NAME_LIMIT = 255;
}  // namespace

fs::path staged_file_path(const fs::path& job_dir, std::string_view relative) {
  if (relative.find('/') == std::string_view::npos || relative.size() > NAME_LIMIT) return job_dir / relative;
  std::string name(relative);
  std::replace(name.begin(), name.end(), '/', '\\');
  return job_dir / name;
}

std::optional<fs::path> find_staged_file(const fs::path& job_dir, std::string_view relative) {
  fs::path staged = staged_file_path(job_dir, relative);
  if (platform::is_plain_file(staged)) return staged;
  fs::path nested = job_dir / relative;
  if (nested != staged && platform::is_plain_file(nested)) return nested;
  return std::nullopt;
}

Result<void, std::error_code> ensure_own_folder(const fs::path& folder) {
  if (platform::is_plain_folder(folder)) return {};
  std::error_code ec;
  if (platform::link_facts(folder)) {
    // A link, a file or anything else where the folder belongs: removed itself, never followed.
    fs::remove(folder, ec);
    if (ec) return unexpected(ec);
  }
  fs::create_directories(folder, ec);
  if (ec) return unexpected(ec);
  if (!platform::is_plain_folder(folder)) return unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

void remove_unless_plain_file(const fs::path& path) {
  const auto facts = platform::link_facts(path);
  if (!facts || facts->type == fs::file_type::regular) return;
  std::error_code ec;
  if (facts->type == fs::file_type::directory) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
}

Result<void, std::error_code> make_writable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::symlink) return {};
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
  // Through a link (the staging folder's or the old-files folder's) the files of another folder
  // would be removed: a link is removed itself and nothing below it is touched.
  if (!platform::is_plain_folder(staging_dir) || !platform::is_plain_folder(old_dir)) {
    const fs::path& odd = platform::is_plain_folder(staging_dir) ? old_dir : staging_dir;
    if (auto facts = platform::link_facts(odd); facts && facts->type == fs::file_type::symlink) fs::remove(odd, ec);
    return;
  }
  fs::directory_iterator it(old_dir, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular) files.push_back(it->path());
  }
  for (const auto& file : files) {
    (void)make_writable(file);
    fs::remove(file, ec);
  }
  fs::remove(old_dir, ec);  // only succeeds when nothing is left in it
}

namespace {

// "{staging name}{suffix}" of a planned job.
bool owned_with_suffix(const std::string& lower, const std::string& suffix, const std::set<std::string>& keys) {
  return lower.size() > suffix.size() && lower.ends_with(suffix) &&
         keys.count(lower.substr(0, lower.size() - suffix.size())) != 0;
}

}  // namespace

void clean_staging(const std::vector<DownloadJob>& plan, const fs::path& staging_dir) {
  std::error_code ec;
  if (!platform::is_plain_folder(staging_dir)) return;  // a link is replaced before any download
  fs::directory_iterator it(staging_dir, ec);
  if (ec) return;
  std::set<std::string> keys;
  for (const auto& job : plan) keys.insert(unicode_lower(job.staging_name));

  struct Stale {
    fs::path path;
    bool is_dir;
  };
  std::vector<Stale> stale;
  const std::string part_suffix = PART_SUFFIX;
  const std::string segments_suffix = SEGMENTS_SUFFIX;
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
    // The engine removes the record of an unfinished commit itself, once the plan no longer needs it.
    if (it->path().filename() == COMMIT_RECORD_NAME) continue;
    if (status.type() == fs::file_type::regular && owned_with_suffix(lower, part_suffix, keys)) continue;
    if (status.type() == fs::file_type::regular && owned_with_suffix(lower, segments_suffix, keys)) continue;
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
