/*
 * Turns the list's removal entries into deletions on disk. read_removed_files parses them,
 * removal_job carries each one as a DownloadJob flagged `removed`, and delete_removed_files takes
 * those jobs back out and unlinks the files that pass its checks. A bad entry, an unresolvable
 * path or a failed check drops that one entry, and the rest go on.
 */
#include "updater/removals.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "platform/file.h"
#include "updater/file_crc32.h"
#include "updater/file_list.h"
#include "updater/own_files.h"
#include "updater/relative_path.h"
#include "updater/unicode_lower.h"

namespace launcher {

namespace {

using updater_detail::JsonNumber;
using updater_detail::JsonReader;
using updater_detail::JsonToken;

// Goes through the whole object even after a bad member, so the reader ends past the entry and the
// caller can go on with the next item.
std::optional<RemovedFile> read_entry(JsonReader& r) {
  if (r.peek() != JsonToken::Object) {
    r.skip_value();
    return std::nullopt;
  }
  std::optional<std::string> path;
  std::optional<uint32_t> crc;
  std::optional<int64_t> size;
  bool unclear = false;  // a repeated member or one of the wrong type: the entry is skipped
  std::string scratch;
  std::string_view key;
  r.begin_object();
  while (r.next_member(key, scratch)) {
    const JsonToken token = r.peek();
    if (key == "path" && !path && token == JsonToken::String) {
      path = r.read_string();
    } else if (key == "crc32" && !crc && token == JsonToken::String) {
      std::string text;
      crc = parse_crc32_text(r.read_string(text));
      unclear = unclear || !crc;
    } else if (key == "size" && !size && token == JsonToken::Number) {
      const JsonNumber n = r.read_number();
      // The upper bound keeps the cast from going negative: 9223372036854775808 makes the entry
      // unclear.
      if (n.kind == JsonNumber::Kind::Unsigned && n.unsigned_ <= static_cast<uint64_t>(INT64_MAX)) {
        size = static_cast<int64_t>(n.unsigned_);
      } else {
        unclear = true;
      }
    } else {
      // A second "size" also lands here, because the branch above wants `size` still unset.
      // Unknown names are skipped without spoiling the entry.
      unclear = unclear || key == "path" || key == "crc32" || key == "size";
      r.skip_value();
    }
  }
  if (unclear || !path || !crc || !size) return std::nullopt;
  return RemovedFile{std::move(*path), *crc, *size};
}

// Every folder on the way is a folder itself, not a link that could lead out of the game folder.
bool plain_folders_on_the_way(const std::filesystem::path& game_dir, const std::string& relative) {
  std::filesystem::path folder = game_dir;
  const std::filesystem::path parent = std::filesystem::path(relative).parent_path();
  for (const auto& part : parent) {
    folder /= part;
    if (!platform::is_plain_folder(folder)) return false;
  }
  return true;
}

bool still_as_published(const std::filesystem::path& game_dir, const ResolvedPath& path, const RemovedFile& removed) {
  if (!plain_folders_on_the_way(game_dir, path.relative) || !platform::is_plain_file(path.full)) return false;
  auto facts = platform::link_facts(path.full);
  // Comparing sizes first spares reading the whole file for its CRC when the length already
  // differs.
  if (!facts || facts->size != static_cast<uint64_t>(removed.size)) return false;
  return file_crc32(path.full) == removed.crc32;
}

}  // namespace

void read_removed_files(JsonReader& r, std::vector<RemovedFile>& removed) {
  if (r.peek() != JsonToken::Array) {
    r.skip_value();
    return;
  }
  r.begin_array();
  while (r.next_item()) {
    if (auto entry = read_entry(r)) removed.push_back(std::move(*entry));
  }
}

DownloadJob removal_job(const RemovedFile& removed) {
  DownloadJob job;
  job.name = removed.path;
  job.crc32 = removed.crc32;
  job.file_size = removed.size;
  job.removed = true;
  return job;
}

std::size_t delete_removed_files(std::vector<DownloadJob>& jobs, const std::filesystem::path& game_dir,
                                 std::string_view executable_name, Reporter& reporter) {
  // Copied out before the erase below, which destroys the removal jobs.
  std::vector<RemovedFile> removals;
  for (const DownloadJob& job : jobs) {
    if (job.removed) removals.push_back(RemovedFile{job.name, job.crc32.value_or(0), job.file_size});
  }
  if (removals.empty()) return 0;  // the common case: nothing to take out, no key per listed name
  std::set<std::string> listed;    // lower-cased relative paths the list installs
  // Must come before `listed` is filled: a removal job still in the vector would list its own path
  // and so block its own deletion.
  std::erase_if(jobs, [](const DownloadJob& job) { return job.removed; });
  for (const DownloadJob& job : jobs) {
    if (auto path = resolve_relative_path(game_dir, job.name)) listed.insert(unicode_lower(path->relative));
  }

  std::size_t deleted = 0;
  for (const RemovedFile& removed : removals) {
    const auto path = resolve_relative_path(game_dir, removed.path);
    // Both sides are lower-cased, so a listed "Data/A.txt" protects the file from a removal of
    // "data/a.txt".
    if (!path || listed.contains(unicode_lower(path->relative))) continue;
    // A list may name the launcher itself as removed; it is never the list's to delete.
    if (is_launcher_own_path(path->relative, executable_name)) continue;
    if (!still_as_published(game_dir, *path, removed)) continue;
    // unlink takes away the name itself and never follows a link in the last place. A failure is
    // neither reported nor counted.
    if (::unlink(path->full.c_str()) != 0) continue;  // tried again on the next start
    reporter.report_status(fmt::format(fmt::runtime(REMOVED_FILE_DELETED_TEXT), path->relative));
    ++deleted;
  }
  return deleted;
}

}  // namespace launcher
