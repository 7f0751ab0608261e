#pragma once
// How the launcher reads what the publisher wrote, written down independently of the publisher so
// the tests catch a tree the launcher would misread: the file list with its strict member rules,
// the tagged announcement, and package addresses mapped back to files of the served tree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher::test {

struct LauncherListEntry {
  std::string name;
  std::string url;  // as listed
  std::string version;
  int64_t package_size = 0;
  int64_t file_size = 0;
  std::optional<uint32_t> crc32;
  int64_t last_modified = 0;
  std::string sha256;  // empty when not listed
  std::string key;     // the launcher's "{sanitised name}.{sanitised version}"
};

// Fails the current test (and returns nothing) for anything the launcher would reject.
std::optional<std::vector<LauncherListEntry>> read_list_as_launcher(const std::string& json);

// The first "<tag>...</tag>" of the text with the launcher's entity decoding, or nothing.
std::optional<std::string> announcement_field(const std::string& text, const std::string& tag);

// The served file for an address below `base_url` (query ignored, percent-decoded), or nothing.
std::optional<std::filesystem::path> served_file(const std::filesystem::path& tree, const std::string& base_url,
                                                 const std::string& url);

struct ZipEntryContent {
  std::string name;
  uint32_t crc32 = 0;  // as recorded
  uint64_t size = 0;   // as recorded
  bool deflated = false;
  std::string bytes;  // read through libzip, which checks the CRC on the way
};
// Every entry of an archive, or nothing when libzip cannot read it.
std::optional<std::vector<ZipEntryContent>> read_zip(const std::filesystem::path& archive);

}  // namespace launcher::test
