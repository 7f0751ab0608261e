#pragma once
// Writing into a served tree: documents are staged beside their final name and renamed into place
// together at the end, so a server never hands out a half-written one; one publisher at a time.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/file.h"

namespace launcher::publish {

// Writes and flushes "{path}.tmp" and returns its path; `path` itself is not touched.
Result<std::filesystem::path, std::string> stage_file(const std::filesystem::path& path, std::string_view bytes);
// Renames a staged file onto its final name (an existing file is replaced in one step).
Result<void, std::string> commit_staged(const std::filesystem::path& staged, const std::filesystem::path& path);
// Writes a file that is not yet referenced by anything served: staged and committed at once.
Result<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder (with parents) and proves that files can be created in it.
Result<void, std::string> ensure_writable_folder(const std::filesystem::path& folder);

// Whether a file name is one this publisher writes only for a moment: a staged document
// ("x.tmp"), libzip's own temporary beside it ("x.tmp.AbC123") or a writability probe. A publish
// that was killed leaves them behind; no served file ever has such a name.
bool is_leftover_name(std::string_view name);

// Removes every leftover file from the folders a publish writes into and returns how many went.
std::size_t remove_leftovers(const std::filesystem::path& tree);

// An exclusive hold on the tree while a publish runs; a second publisher is told so at once.
class TreeLock {
 public:
  static Result<TreeLock, std::string> acquire(const std::filesystem::path& tree);

 private:
  explicit TreeLock(platform::File folder) : folder_(std::move(folder)) {}
  platform::File folder_;  // the lock lives as long as this descriptor
};

}  // namespace launcher::publish
