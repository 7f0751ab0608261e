/*
 * Finds the program's own path, resolves it and cuts it to its folder. Errors pass upward as text
 * until base_dir(), which replaces them with the current folder.
 */
#include "platform/paths.h"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>

namespace launcher {

Result<std::filesystem::path, std::string> executable_path() {
  auto raw = platform::raw_executable_path();
  if (!raw) return unexpected(fmt::format("Calistirilabilir yol alinamadi: {}", raw.error()));
  char resolved[PATH_MAX];
  // When resolving fails the raw path is still returned, so it may contain links.
  if (::realpath(raw->c_str(), resolved) == nullptr) return *raw;
  return std::filesystem::path(resolved);
}

Result<std::filesystem::path, std::string> executable_dir() {
  auto exe = executable_path();
  if (!exe) return unexpected(exe.error());
  // The root is its own parent, so "/" is refused here.
  if (!exe->has_parent_path() || exe->parent_path() == *exe) {
    return unexpected(std::string("Calistirilabilir dizin bulunamadi"));
  }
  return exe->parent_path();
}

std::filesystem::path base_dir() {
  auto dir = executable_dir();
  return dir ? *dir : std::filesystem::path(".");
}

}  // namespace launcher
