#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it when the
// test ends (write bits are restored first, so read-only fixtures go too).

#include <filesystem>
#include <string>
#include <string_view>

namespace launcher::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// A built launcher copied to `at`, executable. The copy goes beside it and is renamed over what
// is there: writing into a launcher that a process still runs (a child forked by the last run,
// not yet gone) fails with "Text file busy".
void place_executable(const std::filesystem::path& built, const std::filesystem::path& at);

}  // namespace launcher::test
