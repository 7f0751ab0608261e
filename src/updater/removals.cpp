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

using updater_detail::JsonNode;
using Kind = JsonNode::Kind;

constexpr std::string_view REMOVED_MEMBER = "removed";

std::optional<RemovedFile> read_entry(const JsonNode& n) {
  if (n.kind != Kind::Object) return std::nullopt;
  std::optional<std::string> path;
  std::optional<uint32_t> crc;
  std::optional<int64_t> size;
  for (const auto& member : n.members) {
    const JsonNode& v = member.value;
    // A repeated member leaves the entry unclear; it is skipped.
    if (member.key == "path") {
      if (path || v.kind != Kind::String) return std::nullopt;
      path = v.text;
    } else if (member.key == "crc32") {
      if (crc || v.kind != Kind::String || !(crc = parse_crc32_text(v.text))) return std::nullopt;
    } else if (member.key == "size") {
      if (size || v.kind != Kind::Unsigned || v.unsigned_ > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      size = static_cast<int64_t>(v.unsigned_);
    }
  }
  if (!path || !crc || !size) return std::nullopt;
  return RemovedFile{*path, *crc, *size};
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
  if (!facts || facts->size != static_cast<uint64_t>(removed.size)) return false;
  return file_crc32(path.full) == removed.crc32;
}

}  // namespace

std::vector<RemovedFile> read_removed_files(const JsonNode& root) {
  std::vector<RemovedFile> removed;
  if (root.kind != Kind::Object) return removed;
  for (const auto& member : root.members) {
    if (member.key != REMOVED_MEMBER || member.value.kind != Kind::Array) continue;
    for (const JsonNode& entry : member.value.items) {
      if (auto r = read_entry(entry)) removed.push_back(std::move(*r));
    }
  }
  return removed;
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
  std::vector<RemovedFile> removals;
  std::set<std::string> listed;  // lower-cased relative paths the list installs
  std::vector<DownloadJob> kept;
  kept.reserve(jobs.size());
  for (DownloadJob& job : jobs) {
    if (job.removed) {
      removals.push_back(RemovedFile{job.name, job.crc32.value_or(0), job.file_size});
      continue;
    }
    if (auto path = resolve_relative_path(game_dir, job.name)) listed.insert(unicode_lower(path->relative));
    kept.push_back(std::move(job));
  }
  jobs = std::move(kept);

  std::size_t deleted = 0;
  for (const RemovedFile& removed : removals) {
    const auto path = resolve_relative_path(game_dir, removed.path);
    if (!path || listed.contains(unicode_lower(path->relative))) continue;
    // A list may name the launcher itself as removed; it is never the list's to delete.
    if (is_launcher_own_path(path->relative, executable_name)) continue;
    if (!still_as_published(game_dir, *path, removed)) continue;
    if (::unlink(path->full.c_str()) != 0) continue;  // tried again on the next start
    reporter.report_status(fmt::format(fmt::runtime(REMOVED_FILE_DELETED_TEXT), path->relative));
    ++deleted;
  }
  return deleted;
}

}  // namespace launcher
