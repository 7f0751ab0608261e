#pragma once
// Files the tenant removed from the game. The list names each with the size and CRC-32 of its last
// published version, and the launcher deletes such a file only while it is still exactly that
// version: a file the player changed, or one this launcher cannot prove it installed, stays.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "updater/download_job.h"
#include "updater/file_list.h"
#include "updater/json_tree.h"
#include "updater/reporter.h"

namespace launcher {

// The history line of one deletion.
inline constexpr std::string_view REMOVED_FILE_DELETED_TEXT = "Oyundan kaldırılan dosya silindi: {}";

inline constexpr std::string_view REMOVED_FILES_MEMBER = "removed";

// The value of the root object's "removed" member, added to `removed`. It is an extension that
// other readers skip, so it never makes the list unusable: a malformed member or entry is skipped
// here too (the document must still be well-formed JSON).
void read_removed_files(updater_detail::JsonReader& r, std::vector<RemovedFile>& removed);

// The list's removed files travel with its jobs, marked `removed`; as jobs they are a download
// entry each with the removed path as its name.
DownloadJob removal_job(const RemovedFile& removed);

// Takes the removal entries out of the jobs and deletes each file that still matches, unless the
// list names the same path again or the path is one of the launcher's own files (the executable
// `executable_name` among them). Returns how many files were deleted.
std::size_t delete_removed_files(std::vector<DownloadJob>& jobs, const std::filesystem::path& game_dir,
                                 std::string_view executable_name, Reporter& reporter);

}  // namespace launcher
