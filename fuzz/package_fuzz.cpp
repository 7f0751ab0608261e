// libs: updater
// A downloaded package on arbitrary bytes, unpacked into a real job folder: nothing may be written
// outside that folder, and a package that passes has its marker and the listed file at its length.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/progress_counters.h"
#include "common/text.h"
#include "updater/extract.h"
#include "updater/staging.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "package_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch(), ignored);
    });
    return fs::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fs::path root = scratch();
  const fs::path game = root / "game";
  const fs::path staging = game / "_update";
  fs::remove_all(root / "game");
  fs::create_directories(staging);
  launcher::DownloadJob job;
  job.name = "Data/a.mul";
  job.relative_path = "Data/a.mul";
  job.key = "Data_a.mul.1";
  job.job_dir = staging / job.key;
  job.part_path = staging / (job.key + ".zip.part");
  job.target_path = game / job.relative_path;
  job.file_size = 5;
  {
    std::ofstream out(job.part_path.path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  launcher::ProgressCounters counters;
  const auto finished = launcher::extract_package(job, counters, std::stop_token{}, "client");

  // Only the job folder and (while it is kept) the part file may exist below the game folder.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (fs::is_symlink(it->symlink_status())) std::abort();
    if (p == game || p == staging || p == job.part_path) continue;
    const auto inside = p.lexically_relative(job.job_dir);
    if (inside.empty() || *inside.begin() == "..") std::abort();
  }
  if (finished) {
    if (!fs::is_regular_file(job.job_dir / ".complete")) std::abort();
    if (fs::exists(job.part_path)) std::abort();
    // The main file may be stored in another letter case.
    bool main_found = false;
    for (const auto& file : finished->files) {
      std::error_code ec;
      if (launcher::ascii_iequals(file, job.relative_path) &&
          fs::file_size(launcher::staged_file_path(job.job_dir, file), ec) == 5 && !ec) {
        main_found = true;
      }
    }
    if (!main_found) std::abort();
  }
  return 0;
}
