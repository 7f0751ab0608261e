#pragma once
// The "commit in progress" record: written durably into the staging folder before the first file
// of a commit is renamed into place, removed after the commit's last folder sync. A start that finds
// it knows the previous commit ended uncleanly, and checks the content of the files it names,
// since a power cut may have kept a file's name, size and time but not its data.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "updater/download_job.h"

namespace launcher {

inline constexpr const char* COMMIT_RECORD_NAME = "commit-in-progress";
// The record names at most every file of a list, in fewer bytes than the list took.
inline constexpr std::size_t COMMIT_RECORD_MAX_BYTES = 16 * 1024 * 1024;

struct RecordedFile {
  std::string relative_path;  // as the plan resolved it from the list
  uint32_t crc32 = 0;         // the list's, for the file being committed
  int64_t size = 0;
  bool operator==(const RecordedFile&) const = default;
};

// What a start found of an unfinished commit: the named files by lower-cased relative path.
// Nothing in it is ever opened; the plan only looks up the list's own jobs in it.
struct UnfinishedCommit {
  bool found = false;  // a record (of any content) was there
  std::map<std::string, RecordedFile> files;
  const RecordedFile* find(std::string_view relative_path) const;
};

// The record's content. Format: one JSON object,
//   {"commit":1,"files":[{"path":"data/maps.mul","crc32":3735928559,"size":1024},...]}
// with "path" the relative path in the game folder (UTF-8), "crc32" the listed CRC-32 as a number
// and "size" the listed length in bytes.
std::string commit_record_text(const std::vector<RecordedFile>& files);
// The files of a record's content; anything malformed gives none (nothing extra is checked).
std::vector<RecordedFile> parse_commit_record(std::string_view text);

// The main file of each job with a listed CRC-32: the files whose content a later start can check.
std::vector<RecordedFile> recorded_files_of(const std::vector<DownloadJob>& jobs);

// Written through a temporary name, synced with its folder, never through a link.
Result<void, std::error_code> write_commit_record(const std::filesystem::path& staging_dir,
                                                  const std::vector<RecordedFile>& files);
// Reads the record when the staging folder is a folder itself; bounded, never through a link.
UnfinishedCommit read_commit_record(const std::filesystem::path& staging_dir);
// Removes the record (a link there itself, never its target); a failure is left for the next start.
void remove_commit_record(const std::filesystem::path& staging_dir);

}  // namespace launcher
