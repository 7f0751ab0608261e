#pragma once
// The tenant's file list: its request, its records and their conversion into download jobs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http_client.h"
#include "net/job_error.h"
#include "updater/download_job.h"

namespace launcher {

// Records of the document. Optional members are absent when missing or null.
struct DeltaDto {
  std::optional<std::string> sig_url;
  std::optional<int64_t> data_offset;
  std::optional<std::string> mode;
  std::optional<std::string> pack_url;
};

struct ZipFileDto {
  std::optional<std::string> url;
  std::optional<int64_t> size;
  std::optional<std::string> version;
  std::optional<DeltaDto> delta;
};

struct OriginalFileDto {
  std::optional<std::string> name;
  int64_t size = 0;
  std::optional<std::string> crc32;
  int64_t last_modified = 0;
  // The file's SHA-256, 64 hexadecimal digits; in the array form an optional fifth element.
  std::optional<std::array<uint8_t, 32>> sha256;
};

struct FileListItem {
  std::optional<ZipFileDto> zip_file;
  std::optional<OriginalFileDto> original_file;
};

// An entry of the root's "removed" member: a file taken out of the game, with the size and
// CRC-32 of its last published version (removals.h).
struct RemovedFile {
  std::string path;  // as listed, relative to the game folder
  uint32_t crc32 = 0;
  int64_t size = 0;
};

struct FileListRoot {
  std::vector<FileListItem> zip_files;
  std::vector<RemovedFile> removed;
};

inline constexpr std::size_t FILE_LIST_MAX_BYTES = 10 * 1024 * 1024;

// Reads the document strictly; the error is the reader's text with the line and column.
Result<FileListRoot, std::string> read_file_list(std::string_view text);
// Entries without a package address, an installed file or its name are dropped; order is kept.
std::vector<DownloadJob> jobs_from_file_list(const FileListRoot& root);
std::optional<DownloadJob> job_from_item(const FileListItem& item);
// The two steps above in one pass, without holding the records of the whole list: the same jobs
// (and the same error) as jobs_from_file_list(read_file_list(text)).
Result<std::vector<DownloadJob>, std::string> read_file_list_jobs(std::string_view text);

// GET "{base}/api/client/v3/filelist?_t={ms}" (two attempts), read and converted into jobs.
Result<std::vector<DownloadJob>, JobError> fetch_file_list(HttpClient& client, std::string_view base_url);
// Its pieces: one GET of the list's exact bytes, and their reading into jobs.
Result<std::string, JobError> fetch_file_list_bytes_once(HttpClient& client, std::string_view base_url);
Result<std::vector<DownloadJob>, JobError> file_list_jobs(std::string_view bytes);

// Pieces of the conversion.
std::optional<uint32_t> parse_crc32_text(std::string_view text);  // trimmed hex, optional "+"
// Exactly 64 hexadecimal digits (either letter case), nothing around them.
std::optional<std::array<uint8_t, 32>> parse_sha256_hex(std::string_view text);
std::string percent_encode(std::string_view text);     // keeps A-Z a-z 0-9 - . _ ~
std::string sanitize_key_part(std::string_view text);  // \ / : * ? " < > | and controls -> _

}  // namespace launcher
