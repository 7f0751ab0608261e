#pragma once
// The file list document the launcher fetches: one entry per game file with the package that
// carries it. The publisher also reads back the list it wrote last time to find what changed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace launcher::publish {

struct ListedFile {
  std::string name;  // "/"-separated, relative to the game folder
  uint64_t size = 0;
  uint32_t crc32 = 0;
  int64_t last_modified = 0;  // whole seconds since 1970
  std::string sha256;         // 64 lower-case hexadecimal digits; empty when a read list had none
  std::string version;
  std::string package_url;  // absolute, without the version query (the launcher adds it)
  uint64_t package_size = 0;
  // The file's delta descriptor (docs/delta.md): its chunk index and newest pack; empty for none.
  std::string delta_index_url;
  std::string delta_pack_url;
};

// A file taken out of the game: launchers delete it while it is still this last published version.
struct RemovedEntry {
  std::string name;
  uint32_t crc32 = 0;
  uint64_t size = 0;
  bool operator==(const RemovedEntry&) const = default;
};

// Pretty-printed JSON with the entries in the given order; removed files go into the root's
// "removed" member, which readers that do not know it skip.
std::string file_list_json(const std::vector<ListedFile>& files, const std::vector<RemovedEntry>& removed = {});

// Reads a list written by file_list_json (entries the launcher would drop are dropped here too).
Result<std::vector<ListedFile>, std::string> read_file_list(std::string_view json);
// The list's "removed" member; malformed entries are skipped, as launchers skip them.
std::vector<RemovedEntry> read_removed_entries(std::string_view json);

}  // namespace launcher::publish
