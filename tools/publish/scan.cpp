/*
 * Walks the game folder depth first and turns it into a sorted list of files to publish and a
 * sorted list of problems. scan_game_folder resolves the root, and scan_folder fills one shared
 * GameScan as it descends. An entry that fails a check is reported and left out, and the walk goes
 * on, so one run shows many problems at once. Names that clash by letter case show only when the
 * whole list is known, so that check comes last.
 */
#include "publish/scan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "publish/names.h"

namespace launcher::publish {

namespace {

// Compares whole path components, not characters, so /games/ab does not lie inside /games/a. Both
// paths must be resolved beforehand, as a ".." is compared like any other part.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// `root` is the game folder with every link resolved; links are published only while they lead
// to a file inside it, so a stray link never puts a file of the machine on a public server.
void scan_folder(const std::filesystem::path& root, const std::filesystem::path& folder, const std::string& prefix,
                 GameScan& scan) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    scan.problems.push_back(
        fmt::format("{}: the folder cannot be read: {}", prefix.empty() ? "." : prefix, ec.message()));
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    const std::string name = prefix + path.filename().string();

    struct stat st;
    // stat follows links, so st describes the target; lstat below tells whether the entry itself
    // is a link. ENOENT for a name the folder has just listed is taken as a dangling link.
    if (::stat(path.c_str(), &st) != 0) {
      const bool dangling = errno == ENOENT;
      scan.problems.push_back(fmt::format("{}: cannot be read: {}", name,
                                          dangling ? "it is a link that points nowhere" : std::strerror(errno)));
      continue;
    }
    struct stat lst;
    const bool is_link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    if (S_ISDIR(st.st_mode)) {
      // Linked folders are not entered, which also keeps a link to a parent folder from sending
      // the recursion round in a circle.
      if (is_link) {
        scan.problems.push_back(fmt::format("{}: is a link to a folder; put the folder itself there", name));
        continue;
      }
      scan_folder(root, path, name + "/", scan);
      continue;
    }
    std::filesystem::path source = path;
    if (is_link) {
      std::error_code resolve_ec;
      source = std::filesystem::canonical(path, resolve_ec);
      if (resolve_ec) {
        scan.problems.push_back(fmt::format("{}: the link cannot be followed: {}", name, resolve_ec.message()));
        continue;
      }
      if (!lies_inside(source, root)) {
        scan.problems.push_back(
            fmt::format("{}: is a link to {}, outside the game folder; copy the file in if it belongs to the game",
                        name, source.string()));
        continue;
      }
    }
    if (!S_ISREG(st.st_mode)) {
      scan.problems.push_back(fmt::format("{}: is not a regular file", name));
      continue;
    }
    if (auto problem = name_problem(name)) {
      scan.problems.push_back(fmt::format("{}: the launcher would refuse this name: it {}", name, *problem));
      continue;
    }
    // Found now rather than halfway through packing.
    if (auto opened = platform::File::open(source, platform::File::READ_ONLY); !opened) {
      scan.problems.push_back(fmt::format("{}: cannot be read: {}", name, opened.error().message()));
      continue;
    }
    // The name is the listed one, the source the resolved one: a link a.dat to b.dat is published
    // as a.dat with the size and time of b.dat.
    scan.files.push_back(GameFile{name, source, static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
  }
  if (ec)
    scan.problems.push_back(
        fmt::format("{}: the folder cannot be listed: {}", prefix.empty() ? "." : prefix, ec.message()));
}

}  // namespace

GameScan scan_game_folder(const std::filesystem::path& game_dir) {
  GameScan scan;
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(game_dir, ec);
  // When the root does not resolve, the scan still runs on the path as given, so the folder's own
  // error lands in the problems.
  scan_folder(ec ? game_dir : root, game_dir, "", scan);
  std::sort(scan.files.begin(), scan.files.end(), [](const GameFile& a, const GameFile& b) { return a.name < b.name; });
  std::vector<std::string> names;
  names.reserve(scan.files.size());
  for (const GameFile& f : scan.files) names.push_back(f.name);
  for (const auto& [first, second] : case_duplicates(names)) {
    scan.problems.push_back(
        fmt::format("{} and {}: the launcher treats names that differ only in letter case as one file", first, second));
  }
  std::sort(scan.problems.begin(), scan.problems.end());
  return scan;
}

}  // namespace launcher::publish
