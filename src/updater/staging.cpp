#include "updater/staging.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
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

std::string staging_shard_of(std::string_view staging_name) {
  const char first = staging_name.empty() ? '0' : staging_name.front();
  if (first >= '0' && first <= '9') return std::string(1, first);
  if (first >= 'a' && first <= 'f') return std::string(1, first);
  if (first >= 'A' && first <= 'F') return std::string(1, static_cast<char>(first - 'A' + 'a'));
  return "0";
}

fs::path job_dir_of(const fs::path& staging_dir, std::string_view staging_name) {
  return staging_dir / staging_shard_of(staging_name) / staging_name;
}

fs::path part_path_of(const fs::path& staging_dir, std::string_view staging_name) {
  return staging_dir / staging_shard_of(staging_name) / (std::string(staging_name) + PART_SUFFIX);
}

fs::path shard_file_of(const fs::path& job_dir) {
  fs::path file = job_dir;
  return file += SHARD_FILE_SUFFIX;
}

fs::path sealed_file_of(const fs::path& job_dir) {
  fs::path file = job_dir;
  return file += SEALED_FILE_SUFFIX;
}

void remove_staged_job(const DownloadJob& job) {
  const fs::path job_dir = job.job_dir.path();
  remove_dir_all_retrying(job_dir);
  remove_file_retrying(shard_file_of(job_dir));
  remove_file_retrying(sealed_file_of(job_dir));
}

namespace {
constexpr const char* SHARD_NAMES[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f"};

bool is_shard_name(std::string_view name) {
  return std::find(std::begin(SHARD_NAMES), std::end(SHARD_NAMES), name) != std::end(SHARD_NAMES);
}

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
  // A link, a file or anything else where the folder belongs: removed itself, never followed. A
  // folder found now was made by another thread since the look above.
  if (auto facts = platform::link_facts(folder); facts && facts->type != fs::file_type::directory) {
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

struct Stale {
  fs::path path;
  bool is_dir;
};

void remove_stale(const std::vector<Stale>& stale) {
  for (const auto& entry : stale) {
    if (entry.is_dir) {
      remove_dir_all_retrying(entry.path);
    } else {
      remove_file_retrying(entry.path);
    }
  }
}

// "{staging name}{suffix}" of a planned job: its lower-cased staging name, else empty.
std::string owner_with_suffix(const std::string& lower, const std::string& suffix, const std::set<std::string>& keys) {
  if (lower.size() <= suffix.size() || !lower.ends_with(suffix)) return {};
  std::string key = lower.substr(0, lower.size() - suffix.size());
  return keys.count(key) != 0 ? key : std::string();
}

// The planned staging name a part-file or job-folder entry belongs to, lower-cased; empty for any
// other entry. A part file's chunk record and a one-file package's file count only inside a shard
// (older layouts had neither).
std::string owner_of(const std::string& lower, fs::file_type type, const std::set<std::string>& keys, bool in_shard) {
  if (type == fs::file_type::directory) return keys.count(lower) != 0 ? lower : std::string();
  if (type != fs::file_type::regular) return {};
  if (std::string key = owner_with_suffix(lower, PART_SUFFIX, keys); !key.empty()) return key;
  if (!in_shard) return {};
  for (const char* suffix : {SEGMENTS_SUFFIX, SEALED_FILE_SUFFIX, SHARD_FILE_SUFFIX}) {
    if (std::string key = owner_with_suffix(lower, suffix, keys); !key.empty()) return key;
  }
  return {};
}

// One shard folder: what planned jobs of this shard own stays (their names go to `kept`), everything
// else goes. False when the folder could not be read to its end.
bool clean_shard(const fs::path& shard, const std::string& shard_name, const std::set<std::string>& keys,
                 std::vector<Stale>& stale, std::set<std::string>* kept = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(shard, ec);
  if (ec) return false;
  bool complete = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) {
      complete = false;
      continue;
    }
    std::string owner = owner_of(unicode_lower(it->path().filename().string()), status.type(), keys, true);
    if (!owner.empty() && staging_shard_of(owner) == shard_name) {
      if (kept != nullptr) kept->insert(std::move(owner));
      continue;
    }
    stale.push_back({it->path(), status.type() == fs::file_type::directory});
  }
  return complete;
}

// An older run's part file or job folder of a planned job, moved to where this run looks for it.
// Should the shard already hold one, or the move fail, the older one goes.
bool adopt(const fs::path& entry, const fs::path& staging_dir, const std::string& key, bool is_dir) {
  const fs::path target = is_dir ? job_dir_of(staging_dir, key) : part_path_of(staging_dir, key);
  if (platform::link_facts(target)) return false;
  if (!ensure_own_folder(target.parent_path())) return false;
  std::error_code ec;
  fs::rename(entry, target, ec);
  return !ec;
}

}  // namespace

std::optional<std::set<std::string>> clean_staging(const std::vector<DownloadJob>& plan, const fs::path& staging_dir) {
  std::error_code ec;
  std::set<std::string> kept;
  // A link is replaced before any download, and nothing missing holds anything.
  if (!platform::is_plain_folder(staging_dir))
    return platform::link_facts(staging_dir) ? std::nullopt : std::optional(kept);
  fs::directory_iterator it(staging_dir, ec);
  if (ec) return std::nullopt;
  std::set<std::string> keys;
  for (const auto& job : plan) keys.insert(unicode_lower(job.staging_name));

  struct Older {
    fs::path path;
    std::string key;
    bool is_dir;
  };
  std::vector<Older> older;  // an older run's entries of planned jobs, directly in the staging folder
  std::vector<fs::path> shards;
  std::vector<Stale> stale;
  bool listed_all = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      listed_all = false;
      break;
    }
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) {
      listed_all = false;
      continue;
    }
    const std::string name = it->path().filename().string();
    const bool is_dir = status.type() == fs::file_type::directory;
    if (is_dir && (name == OLD_FILES_DIR_NAME || is_shard_name(name))) {
      if (name != OLD_FILES_DIR_NAME) shards.push_back(it->path());
      continue;
    }
    // The engine removes the record of an unfinished commit itself, once the plan no longer needs it.
    if (name == COMMIT_RECORD_NAME) continue;
    if (std::string key = owner_of(unicode_lower(name), status.type(), keys, false); !key.empty()) {
      older.push_back({it->path(), std::move(key), is_dir});
      continue;
    }
    stale.push_back({it->path(), is_dir});
  }
  for (const auto& shard : shards) {
    if (!clean_shard(shard, shard.filename().string(), keys, stale, &kept)) listed_all = false;
  }
  for (const auto& entry : older) {
    if (adopt(entry.path, staging_dir, entry.key, entry.is_dir)) {
      kept.insert(entry.key);
    } else {
      stale.push_back({entry.path, entry.is_dir});
    }
  }
  remove_stale(stale);
  if (!listed_all) return std::nullopt;
  return kept;
}

void make_shard_folders(const std::vector<DownloadJob>& plan, const fs::path& staging_dir) {
  std::set<std::string> used;
  for (const auto& job : plan) used.insert(staging_shard_of(job.staging_name));
  for (const auto& shard : used) (void)ensure_own_folder(staging_dir / shard);
}

void clear_staging_after_commit(const fs::path& staging_dir) {
  if (!platform::is_plain_folder(staging_dir)) return;
  const std::set<std::string> none;
  for (const char* shard : SHARD_NAMES) {
    const fs::path folder = staging_dir / shard;
    // Usually empty by now: one call. A link in a shard's place is never listed through.
    if (::rmdir(folder.c_str()) == 0 || errno != ENOTEMPTY || !platform::is_plain_folder(folder)) continue;
    std::vector<Stale> stale;
    clean_shard(folder, shard, none, stale);
    remove_stale(stale);
  }
  remove_staging_if_empty(staging_dir);
}

void remove_staging_if_empty(const fs::path& staging_dir) {
  // Each removal only succeeds on an empty folder; a link in a shard's place is not followed.
  for (const char* shard : SHARD_NAMES) ::rmdir((staging_dir / shard).c_str());
  ::rmdir(staging_dir.c_str());
}

}  // namespace launcher
