#pragma once
// The engine's working folders: "_update" in the game folder holds part files and job folders,
// "_update/_old" what the launcher's own update set aside.

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "updater/download_job.h"

namespace launcher {

inline constexpr const char* STAGING_DIR_NAME = "_update";
inline constexpr const char* OLD_FILES_DIR_NAME = "_old";
inline constexpr const char* PART_SUFFIX = ".zip.part";
inline constexpr const char* COMPLETE_MARKER_NAME = ".complete";

inline std::filesystem::path staging_dir_of(const std::filesystem::path& game_dir) {
  return game_dir / STAGING_DIR_NAME;
}

// Adds the three write bits when none is set. Nothing to do (and no failure) when the permissions
// cannot be read; a failure to change them is returned.
Result<void, std::error_code> make_writable(const std::filesystem::path& path);

// Empties "_old" of its files (folders stay) and removes it when that leaves it empty. One try
// each; failures are ignored.
void clear_old_files(const std::filesystem::path& staging_dir);

// Removes every part file and job folder that no planned job owns; "_old" stays.
void clean_staging(const std::vector<DownloadJob>& plan, const std::filesystem::path& staging_dir);

}  // namespace launcher
