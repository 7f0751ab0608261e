#pragma once
// The engine's working folders: "_update" in the game folder holds part files and job folders,
// spread over sixteen shard folders named by the first hexadecimal digit of the staging name
// ("_update/3/3f0c...zip.part", "_update/3/3f0c.../"), and "_update/_old" what the launcher's own
// update set aside. All workers creating and removing entries in one folder queue on that folder's
// lock, and a folder removal holds its parent's lock while the file system frees (on some disks
// discards) its block; sixteen parents let them run side by side. A package of one file (most of
// them) makes no job folder at all: its file waits beside its part file ("_update/3/3f0c...file").
// Runs before the shards kept their part files and job folders in "_update" itself: the plan's
// clean-up moves them into place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "updater/download_job.h"

namespace launcher {

inline constexpr const char* STAGING_DIR_NAME = "_update";
inline constexpr const char* OLD_FILES_DIR_NAME = "_old";
inline constexpr const char* PART_SUFFIX = ".zip.part";
// Beside a part file written by several connections at once: which of its bytes are in
// ("{staging_name}.zip.segments").
inline constexpr const char* SEGMENTS_SUFFIX = ".zip.segments";
inline constexpr const char* COMPLETE_MARKER_NAME = ".complete";
// A package of one file has no job folder: its file is unpacked directly into the shard, beside the
// part file, as "{staging_name}.file", and renamed to "{staging_name}.sealed" once its data is on the
// disk. That rename is its marker: the name says the data was synced, and the one file it holds is the
// job's listed file. Making and removing a folder per package costs the file system a block each (on
// a disk mounted with discards, a wait for the device at every removal).
inline constexpr const char* SHARD_FILE_SUFFIX = ".file";
inline constexpr const char* SEALED_FILE_SUFFIX = ".sealed";

inline std::filesystem::path staging_dir_of(const std::filesystem::path& game_dir) {
  return game_dir / STAGING_DIR_NAME;
}

// The on-disk name of a job's part file and folder: 16 hexadecimal digits of a digest of the
// lower-cased relative path and the version. Unlike the key, it never collides for two different
// paths by sanitising, and its length does not grow with the path.
std::string staging_name_of(std::string_view relative_path, std::string_view version);
// The shard folder of a staging name: its first character when that is a hexadecimal digit
// (lower-cased), "0" otherwise. Never "_old" or the commit record's name.
std::string staging_shard_of(std::string_view staging_name);
// A job's folder and part file in the staging folder.
std::filesystem::path job_dir_of(const std::filesystem::path& staging_dir, std::string_view staging_name);
std::filesystem::path part_path_of(const std::filesystem::path& staging_dir, std::string_view staging_name);
// A one-file package's file in the shard, before and after its seal, from the job's folder path
// (which is never made for it).
std::filesystem::path shard_file_of(const std::filesystem::path& job_dir);
std::filesystem::path sealed_file_of(const std::filesystem::path& job_dir);
// Its pieces: the digest of an already lower-cased path (two jobs share a staging name exactly
// when they share this number), and the name written from it.
uint64_t staging_digest_of_lowered(std::string_view lowered_relative_path, std::string_view version);
std::string staging_name_of_digest(uint64_t digest);

// Where a job folder keeps an extracted file: directly in the job folder, the relative path's folders
// joined into its name by backslashes (a separator no relative path keeps), so a job makes and later
// removes one folder instead of one per level. Every folder removal costs the file system a block
// freed (a discard on some disks) in the serial commit. A name too long for one level stays nested.
std::filesystem::path staged_file_path(const std::filesystem::path& job_dir, std::string_view relative);

// The staged file of `relative` as it is on disk: one level, or nested as job folders of earlier
// versions (and delta assemblies) keep it. Nothing when neither is a regular file.
std::optional<std::filesystem::path> find_staged_file(const std::filesystem::path& job_dir, std::string_view relative);

// Makes sure `folder` is a real folder of the launcher's: a symbolic link or any other entry found
// there is removed (never followed) and a folder created in its place, with all parents.
Result<void, std::error_code> ensure_own_folder(const std::filesystem::path& folder);

// Removes a symbolic link (or anything else that is not a regular file) at the path of a file the
// launcher is about to write, so the write cannot go through it.
void remove_unless_plain_file(const std::filesystem::path& path);

// Adds the three write bits when none is set. Nothing to do (and no failure) when the permissions
// cannot be read, or for a symbolic link: its target is never changed, the rename that follows
// replaces the link itself. A failure to change them is returned.
Result<void, std::error_code> make_writable(const std::filesystem::path& path);

// Empties "_old" of its files (folders stay) and removes it when that leaves it empty. One try
// each; failures are ignored.
void clear_old_files(const std::filesystem::path& staging_dir);

// Removes what a job staged, in either layout: its job folder and its file in the shard, sealed or not.
// The part file stays.
void remove_staged_job(const DownloadJob& job);

// Removes every part file (with its chunk record), job folder and file in a shard that no planned job owns; "_old" and
// the record of an unfinished commit (unless a folder is in its place) stay. A planned job's part file or job folder
// left directly in the staging folder by an older run is moved into its shard (or removed when the
// shard already holds one), so the download resumes from it.
// Returns the lower-cased staging names of the planned jobs that still have something staged, so
// the counting that follows looks only at those; nothing when a folder could not be read through
// (then every job is to be looked at).
std::optional<std::set<std::string>> clean_staging(const std::vector<DownloadJob>& plan,
                                                   const std::filesystem::path& staging_dir);

// Makes every shard folder a planned job uses a plain folder of the launcher's, before the workers
// start: each download makes sure of its shard again, but many at once need not race to create it.
void make_shard_folders(const std::vector<DownloadJob>& plan, const std::filesystem::path& staging_dir);

// Removes the emptied shard folders and then the staging folder itself; anything still holding
// entries stays.
void remove_staging_if_empty(const std::filesystem::path& staging_dir);

// After a commit that placed every planned job: what a shard still holds belongs to no job (a job
// folder an earlier attempt made for a package that now unpacks into its shard, a file a failed
// unpacking left) and is removed, then remove_staging_if_empty(). "_old" and the commit record stay.
void clear_staging_after_commit(const std::filesystem::path& staging_dir);

}  // namespace launcher
