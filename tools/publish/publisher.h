#pragma once
// client-publish's core: turns a game folder (and optionally a launcher build and a branding
// file) into the static tree an update server or CDN serves to the launcher.
//
//   api/client/v3/filelist   the file list
//   api/client/v3/filelist.sig  its signed statement (with a signing key)
//   api/client/v3/updater    the launcher announcement
//   api/bootstrap/v3         the tenant's look
//   packages/{key}.zip       one package per game file
//   launcher/client-....zip  the launcher package
//   branding/logo-....png    the tenant logo

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "publish/file_list.h"

namespace launcher::publish {

struct LauncherRelease {
  std::filesystem::path executable;
  std::string version;
  bool mandatory = false;
  std::optional<std::filesystem::path> signing_key;  // PEM Ed25519 private key
};

struct PublishOptions {
  std::filesystem::path game_dir;
  std::filesystem::path out_dir;
  std::string base_url;  // where the tree is served from, e.g. "https://cdn.example.net/tessaly"
  std::optional<LauncherRelease> launcher;
  std::optional<std::filesystem::path> branding;
  // A list published before (e.g. fetched from the live server) whose times are kept for files
  // whose content it matches; without it the tree's own list serves.
  std::optional<std::filesystem::path> previous_list;
  unsigned jobs = 0;  // 0: one per processor
  // The file list is written in its compact form when the object form would be longer than this.
  uint64_t compact_list_above = COMPACT_LIST_ABOVE_DEFAULT;
  // Signs the list's statement (and the launcher, when one is announced).
  std::optional<std::filesystem::path> signing_key;
  unsigned valid_days = 30;  // how long the statement stays valid
  // Files of at least this size also get delta files (an index and a pack of new chunks), so a
  // launcher with an older copy fetches only the changed parts. std::nullopt: none at all.
  std::optional<uint64_t> delta_min_size = 1024 * 1024;
};

struct PublishProgress {
  std::size_t files_done = 0, files_total = 0;
  uint64_t bytes_done = 0, bytes_total = 0;
};

struct PublishSummary {
  std::size_t files = 0;
  uint64_t file_bytes = 0;
  std::vector<std::string> rebuilt;  // names whose package was built this time
  std::size_t kept = 0;              // packages carried over unchanged
  std::size_t times_kept = 0;        // files with a new time but the same content, listed with the old time
  uint64_t package_bytes_written = 0;
  std::size_t delta_files = 0;          // files listed with a delta descriptor
  std::size_t delta_built = 0;          // of them, files whose index was made this time
  uint64_t delta_bytes_written = 0;     // new packs and indexes
  std::size_t delta_stale_removed = 0;  // indexes and packs no list needs any more
  std::size_t stale_removed = 0;
  std::size_t leftovers_removed = 0;
  std::size_t removed_listed =
      0;  // files listed as removed, for launchers to delete  // temporary files a killed publish had left
  bool announcement_written = false;
  std::string announced_version;
  std::string signing_public_key;  // hex, when the announcement is signed
  bool bootstrap_written = false;
  uint64_t list_version = 0;  // the signed statement's version; 0 when none was written
  uint64_t list_expires = 0;  // and its expiry (Unix seconds)
  std::vector<std::string> warnings;
};

inline constexpr const char* FILE_LIST_PATH = "api/client/v3/filelist";
inline constexpr const char* ANNOUNCEMENT_PATH = "api/client/v3/updater";
inline constexpr const char* BOOTSTRAP_PATH = "api/bootstrap/v3";
inline constexpr const char* LIST_STATEMENT_FILE = "api/client/v3/filelist.sig";
inline constexpr const char* PACKAGES_DIR = "packages";
inline constexpr unsigned MAX_VALID_DAYS = 3650;

// The error text lists every problem found, one per line. Nothing served is replaced unless the
// whole publish succeeds; the new documents go live together at the very end.
Result<PublishSummary, std::string> publish_tree(const PublishOptions& options,
                                                 const std::function<void(const PublishProgress&)>& on_progress = {});

}  // namespace launcher::publish
