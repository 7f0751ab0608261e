#pragma once
// The file list document the launcher fetches: one entry per game file with the package that
// carries it. The publisher also reads back the list it wrote last time to find what changed.

#include <cstdint>
#include <optional>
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
  bool operator==(const ListedFile&) const = default;
};

// A file taken out of the game: launchers delete it while it is still this last published version.
struct RemovedEntry {
  std::string name;
  uint32_t crc32 = 0;
  uint64_t size = 0;
  bool operator==(const RemovedEntry&) const = default;
};

// The most launchers read of a list; a longer one is refused whole, and its players never update.
inline constexpr uint64_t LAUNCHER_LIST_LIMIT = 10 * 1024 * 1024;
// Where a list switches to the compact form by default, with room left below the limit.
inline constexpr uint64_t COMPACT_LIST_ABOVE_DEFAULT = 8 * 1024 * 1024;

// Objects: every record an object with named members, pretty-printed. Arrays: every record of an
// entry an array of its members' values in order, one entry a line, which fits about half as many
// bytes per entry again under the limit. The root stays an object in both.
enum class ListForm { Objects, Arrays };

// JSON with the entries in the given order; removed files go into the root's "removed" member,
// which readers that do not know it skip.
std::string file_list_json(const std::vector<ListedFile>& files, const std::vector<RemovedEntry>& removed = {},
                           ListForm form = ListForm::Objects);
// The list as published: the object form while it is at most `compact_above` bytes, else arrays.
std::string published_file_list(const std::vector<ListedFile>& files, const std::vector<RemovedEntry>& removed,
                                uint64_t compact_above = COMPACT_LIST_ABOVE_DEFAULT);
// Why launchers would refuse the list or lose entries of it or their digests or delta files (read
// with the launcher's own reader), or nothing when they read all `files` and `removed` removals.
std::optional<std::string> launcher_refusal(std::string_view text, const std::vector<ListedFile>& files,
                                            std::size_t removed);

// Reads a list written by file_list_json, in either form (entries the launcher would drop are
// dropped here too).
Result<std::vector<ListedFile>, std::string> read_file_list(std::string_view json);
// The list's "removed" member; malformed entries are skipped, as launchers skip them.
std::vector<RemovedEntry> read_removed_entries(std::string_view json);

}  // namespace launcher::publish
