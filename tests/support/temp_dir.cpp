/*
 * Creates and removes a test's private folder, and reads, writes and installs whole files. The
 * TempDir constructor and the file helpers throw on failure, while the destructor collects errors
 * in an error_code so that cleanup does not throw.
 */
#include "temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace launcher::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern must be a writable buffer and
  // afterwards holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A folder gets its owner bits back before increment() descends into it, since a folder that
    // cannot be read cannot be walked.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // One read of the whole file: fixtures include whole launcher executables.
  std::string content(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Keeps only what was really read, should the file have shrunk since its size was taken.
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

void place_executable(const std::filesystem::path& built, const std::filesystem::path& at) {
  std::filesystem::path copy = at;
  copy += ".copy";
  std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing);
  // The mode is set before the rename, so the final name never shows a file that is not yet
  // executable.
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  std::filesystem::rename(copy, at);
}

}  // namespace launcher::test
