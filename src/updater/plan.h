#pragma once
// The update plan: the listed jobs whose installed file is missing or differs, in list order,
// with their paths filled in.

#include <filesystem>
#include <string_view>
#include <vector>

#include "updater/download_job.h"
#include "updater/reporter.h"

namespace launcher {

inline constexpr const char* INVALID_PATH_CODE = "CHECK_FAILED";

struct UnfinishedCommit;

// Rejects unsafe names and names of the launcher's own files (reported as "CHECK_FAILED"), drops
// later duplicates of a path (compared after full lower-casing), refuses a job whose staging name
// another job already has, and keeps the jobs whose target is not up to date. `executable_name` is
// the launcher's own file name in the game folder. A job whose file an unfinished commit named is
// also kept when the file's CRC-32 is not the listed one, whatever its size and time say.
std::vector<DownloadJob> build_plan(std::vector<DownloadJob> jobs, const std::filesystem::path& game_dir,
                                    Reporter& reporter, std::string_view executable_name,
                                    const UnfinishedCommit* unfinished = nullptr);

// Whether the installed file at the job's target must be replaced. The modification time decides
// first (more than 1 s off the list's), then the length. An entry that cannot be examined for a
// reason other than being missing or forbidden is left alone.
bool needs_update(const DownloadJob& job);

}  // namespace launcher
