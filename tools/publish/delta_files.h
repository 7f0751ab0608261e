#pragma once
// The delta files of a published game file: its chunk index and a pack of the chunks that no
// earlier version of it had (docs/delta.md). Both are named by the SHA-256 of their content, so
// a CDN may cache them forever and a file already there is never written again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace launcher::publish {

inline constexpr const char* DELTA_DIR = "delta";
inline constexpr uint64_t DEFAULT_DELTA_MIN_SIZE = 1024 * 1024;

struct DeltaFiles {
  std::string index_name;  // "{sha256}.idx" in the delta folder
  std::string pack_name;   // the pack of the newest chunks, "{sha256}.pack"
  uint64_t bytes_written = 0;
  std::size_t chunks = 0;
  std::size_t chunks_reused = 0;  // found in the earlier version's packs
};

// Chunks `source` and writes its index and, for chunks that `previous_index` (an index in the same
// folder, of an earlier version) does not list, one new pack. `expected_size` is the size the list
// gives; a file that changed meanwhile fails.
Result<DeltaFiles, std::string> write_delta_files(const std::filesystem::path& source, uint64_t expected_size,
                                                  const std::filesystem::path& delta_dir,
                                                  const std::optional<std::string>& previous_index);

// The file names an index relies on: itself and every pack it names. Nothing when unreadable.
std::set<std::string> delta_names_of(const std::filesystem::path& delta_dir, const std::string& index_name);

// Removes every index and pack of the folder that is not in `keep`; how many went.
std::size_t remove_stale_delta_files(const std::filesystem::path& delta_dir, const std::set<std::string>& keep);

// The last path segment of an address: the file name a descriptor's URL points at.
std::string url_file_name(const std::string& url);

}  // namespace launcher::publish

namespace launcher::publish {

// Reads a file's delta files as a launcher would and checks that they rebuild the listed file:
// the index matches the digest in its name and the listed size, every pack it names is there, and
// its chunks unpack to their hashes and together to the listed CRC-32. `fetch` gets a file by its
// address, at most `limit` bytes of it (nothing when it cannot be had: `why` says why, empty when
// it is simply not there). Each problem is one line.
using DeltaFetch =
    std::function<std::optional<std::filesystem::path>(const std::string& url, uint64_t limit, std::string& why)>;
std::vector<std::string> check_delta_files(const std::string& name, uint64_t size, uint32_t crc32,
                                           const std::string& index_url, const std::string& pack_url,
                                           const DeltaFetch& fetch);

}  // namespace launcher::publish
