#include "updater/commit_record.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "updater/unicode_lower.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

constexpr int RECORD_FORMAT = 1;

fs::path record_path(const fs::path& staging_dir) { return staging_dir / COMMIT_RECORD_NAME; }

}  // namespace

const RecordedFile* UnfinishedCommit::find(std::string_view relative_path) const {
  const auto it = files.find(unicode_lower(relative_path));
  return it == files.end() ? nullptr : &it->second;
}

std::string commit_record_text(const std::vector<RecordedFile>& files) {
  // Written entry by entry, in the bytes a JSON tree of it would dump to (members sorted): a tree of
  // a commit of tens of thousands of files cost several times the text at the run's peak.
  std::string text = "{\"commit\":" + std::to_string(RECORD_FORMAT) + ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RecordedFile& file = files[i];
    if (i > 0) text += ',';
    text += "{\"crc32\":";
    text += std::to_string(file.crc32);
    text += ",\"path\":";
    // A name that is not UTF-8 is written with replacement characters; it then matches no job and
    // is not checked, which is no worse than having no record.
    text += json(file.relative_path).dump(-1, ' ', false, json::error_handler_t::replace);
    text += ",\"size\":";
    text += std::to_string(file.size);
    text += '}';
  }
  text += "]}";
  return text;
}

std::vector<RecordedFile> parse_commit_record(std::string_view text) {
  const json record = json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return {};
  const auto format = record.find("commit");
  const auto list = record.find("files");
  if (format == record.end() || *format != RECORD_FORMAT || list == record.end() || !list->is_array()) return {};
  std::vector<RecordedFile> files;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return {};
    const auto path = entry.find("path");
    const auto crc = entry.find("crc32");
    const auto size = entry.find("size");
    if (path == entry.end() || !path->is_string() || crc == entry.end() || !crc->is_number_unsigned() ||
        size == entry.end() || !size->is_number_unsigned()) {
      return {};
    }
    const auto crc_value = crc->get<uint64_t>();
    const auto size_value = size->get<uint64_t>();
    if (crc_value > UINT32_MAX || size_value > static_cast<uint64_t>(INT64_MAX)) return {};
    files.push_back(
        RecordedFile{path->get<std::string>(), static_cast<uint32_t>(crc_value), static_cast<int64_t>(size_value)});
  }
  return files;
}

std::vector<RecordedFile> recorded_files_of(const std::vector<DownloadJob>& jobs) {
  std::vector<RecordedFile> files;
  for (const auto& job : jobs) {
    if (job.crc32) files.push_back(RecordedFile{job.relative_path, *job.crc32, job.file_size});
  }
  return files;
}

Result<void, std::error_code> write_commit_record(const fs::path& staging_dir, const std::vector<RecordedFile>& files) {
  return platform::write_file_atomically(record_path(staging_dir), commit_record_text(files));
}

UnfinishedCommit read_commit_record(const fs::path& staging_dir) {
  UnfinishedCommit unfinished;
  // Through a linked staging folder the record would be another folder's file.
  if (!platform::is_plain_folder(staging_dir)) return unfinished;
  const fs::path path = record_path(staging_dir);
  if (!platform::link_facts(path)) return unfinished;
  unfinished.found = true;
  auto text = platform::read_whole_file(path, COMMIT_RECORD_MAX_BYTES, platform::File::NO_FOLLOW);
  if (!text) return unfinished;
  for (auto& file : parse_commit_record(*text)) {
    std::string key = unicode_lower(file.relative_path);
    unfinished.files.emplace(std::move(key), std::move(file));
  }
  return unfinished;
}

void remove_commit_record(const fs::path& staging_dir) {
  if (!platform::is_plain_folder(staging_dir)) return;
  (void)::unlink(record_path(staging_dir).c_str());
}

}  // namespace launcher
