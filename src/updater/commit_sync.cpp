#include "updater/commit_sync.h"

#include <algorithm>
#include <atomic>

#include "platform/file.h"
#include "updater/on_threads.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// A folder sync mostly waits on the disk; many at once let it take them together.
constexpr std::size_t SYNC_THREADS = 16;
constexpr std::size_t FOLDERS_PER_THREAD = 8;  // below this, one thread is as quick

}  // namespace

std::set<fs::path> committed_folders(const std::vector<FinishedJob>& jobs, const fs::path& game_dir) {
  std::set<fs::path> folders;
  for (const auto& job : jobs) {
    for (const auto& relative : job.files) {
      fs::path folder = game_dir;
      const fs::path parent = fs::path(relative).parent_path();
      for (const auto& part : parent) {
        folder /= part;
        folders.insert(folder);
      }
    }
  }
  return folders;
}

bool sync_commit(const std::vector<FinishedJob>& jobs, const fs::path& game_dir) {
  // Not one sync of the file system: that would also wait for whatever else on it waits to be written
  // back, which may be much more than a few folders.
  return sync_committed_folders(committed_folders(jobs, game_dir), game_dir);
}

bool sync_committed_folders(const std::set<fs::path>& folders, const fs::path& game_dir) {
  const std::vector<fs::path> list(folders.begin(), folders.end());
  std::atomic<bool> all_synced{true};
  // Ordered is enough for these: the durable sync of the game folder below comes after all of them
  // (on macOS that one flushes the drive's cache for everything before it).
  if (!on_threads(list.size(), SYNC_THREADS, FOLDERS_PER_THREAD, "folder-sync", [&](std::size_t i) {
        if (!platform::sync_folder(list[i], platform::SyncKind::Ordered)) all_synced = false;
      }))
    all_synced = false;
  if (!platform::sync_folder(game_dir, platform::SyncKind::Durable)) all_synced = false;
  return all_synced.load();
}

}  // namespace launcher
