#pragma once
// Making a commit durable: each folder that received renames is synced before the update is
// reported complete.

#include <filesystem>
#include <set>
#include <vector>

#include "updater/extract.h"

namespace launcher {

// Every folder below the game folder that the jobs' files were renamed into, with the folders on the
// way (the commit may have created them); not the game folder itself.
std::set<std::filesystem::path> committed_folders(const std::vector<FinishedJob>& jobs,
                                                  const std::filesystem::path& game_dir);

// Makes the renames of a commit durable: sync_committed_folders() for the jobs' folders. False when
// a sync failed.
bool sync_commit(const std::vector<FinishedJob>& jobs, const std::filesystem::path& game_dir);

// Syncs the folders, on a few threads when there are many, then the game folder, durably. False when
// any of the syncs failed.
bool sync_committed_folders(const std::set<std::filesystem::path>& folders, const std::filesystem::path& game_dir);

}  // namespace launcher
