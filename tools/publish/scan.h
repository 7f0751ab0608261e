#pragma once
// The game folder as the list will name it: every regular file, by its "/"-separated relative
// name, with everything the launcher would refuse collected as problems instead.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace launcher::publish {

struct GameFile {
  std::string name;
  std::filesystem::path path;  // what is packed: for a link, the file it leads to
  uint64_t size = 0;
  int64_t last_modified = 0;  // whole seconds since 1970 (rounded down)
};

struct GameScan {
  std::vector<GameFile> files;        // sorted by name
  std::vector<std::string> problems;  // one line each, naming the file
};

GameScan scan_game_folder(const std::filesystem::path& game_dir);

}  // namespace launcher::publish
