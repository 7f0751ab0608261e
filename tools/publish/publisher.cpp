/*
 * Turns a game folder into a served update tree. publish_tree reads and checks its inputs into
 * PublishInputs, takes the tree's lock, and lets PackagePool digest and pack the files on several
 * threads, reusing what the tree's previous list shows unchanged. The outcomes become the file
 * list, which StagedDocuments holds beside the announcement, bootstrap document and statement
 * until all are ready to be renamed into place. The order matters: packages exist before a list
 * names them, the list is renamed before its statement, and stale files go last.
 */
#include "publish/publisher.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "game_launch/game_launch.h"
#include "platform/file.h"
#include "publish/announcement.h"
#include "publish/branding.h"
#include "publish/delta_files.h"
#include "publish/digest.h"
#include "publish/file_list.h"
#include "publish/names.h"
#include "publish/package.h"
#include "publish/scan.h"
#include "publish/signing.h"
#include "publish/tree_files.h"
#include "signed_list/statement.h"

namespace launcher::publish {

namespace fs = std::filesystem;

namespace {

// Joins the problems into one message with a line for each, so the publisher can deal with them
// together and not one per run.
std::string problem_list(std::string_view headline, const std::vector<std::string>& problems) {
  std::string text(headline);
  for (const std::string& p : problems) text += "\n  - " + p;
  return text;
}

// Inputs of the publisher are the publisher's own files (a launcher build, a logo, the list it
// wrote last time); the bound only keeps a wrong path from filling the memory.
constexpr std::size_t INPUT_FILE_LIMIT = std::size_t{1} << 30;

constexpr const char* READ_FAILED_TEXT = "cannot read {}: {}";
constexpr std::string_view TREE_NOT_WRITABLE_TEXT = "the output tree cannot be written: ";
constexpr const char* LOGO_KIND_TEXT = "the branding logo {} is neither a PNG nor a JPEG image";
constexpr const char* DOES_NOT_EXIST_TEXT = "{} {} does not exist";
constexpr const char* CRITICAL_FILES_WARNING =
    "the game folder has no {}; the launcher installs such a game but refuses to start it";
constexpr const char* PREVIOUS_LIST_TEXT = "the previous list {} cannot be used: {}";
constexpr std::string_view STALE_STATEMENT_WARNING =
    "the signed statement of an earlier publish was removed, so launchers built with a key refuse this "
    "unsigned list (publish with --signing-key)";
constexpr const char* UNREADABLE_STATEMENT_WARNING =
    "the earlier statement {} cannot be read ({}); the version starts from the current time";
constexpr std::string_view NO_ANNOUNCEMENT_WARNING =
    "the tree has no launcher announcement, so launchers report HTTP 404 for their update check "
    "(publish with --launcher and --launcher-version)";

// Reads a whole input into memory within INPUT_FILE_LIMIT; the error names the path, so callers
// need add only what the file was for.
Result<std::string, std::string> read_input_file(const fs::path& path) {
  auto bytes = platform::read_whole_file(path, INPUT_FILE_LIMIT);
  if (!bytes) return unexpected(fmt::format(READ_FAILED_TEXT, path.string(), bytes.error().message()));
  return std::move(*bytes);
}

std::string tree_not_writable(const std::string& reason) { return std::string(TREE_NOT_WRITABLE_TEXT) + reason; }

Result<std::string, std::string> normalise_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  const bool scheme = url.starts_with("http://") || url.starts_with("https://");
  const std::size_t host_start = url.find("://") + 3;
  if (!scheme || url.size() <= host_start || url[host_start] == '/') {
    return unexpected(fmt::format("the base URL \"{}\" must be an http:// or https:// address with a host", url));
  }
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    // The range test leaves printable ASCII without the space, so control characters and bytes of
    // non-ASCII letters are refused; such an address has to be given in its ASCII form.
    if (b <= 0x20 || b >= 0x7f || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\') {
      return unexpected(fmt::format("the base URL \"{}\" must be a plain address (no spaces, query or fragment)", url));
    }
  }
  return url;
}

// Keeps a version text usable as part of a file name.
std::string file_safe(std::string_view text) {
  // "3.1.5+rc 1" becomes "3.1.5_rc_1". Two versions can end up with the same text; the digest that
  // stage_launcher adds to the file name keeps different launchers apart.
  std::string out(text);
  for (char& c : out) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

// Compares path components, not characters, so "/srv/game-out" is not taken to be inside
// "/srv/game". Equal paths count as inside. Both paths must already be resolved, as links and ".."
// are not followed here.
bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The launcher as read before the tree is touched. Without a key the announcement goes out
// unsigned.
struct PreparedLauncher {
  std::string bytes;
  std::optional<SigningKey> key;
  std::string version;  // the one built into it, or the one given for a binary without any
};

// The extension comes from the image's bytes, not from the name of the file it was read from.
struct PreparedLogo {
  std::string bytes;
  std::string extension;
};

// The version is made from the name and the content's SHA-256; size and CRC must agree as well.
bool same_content(const ListedFile& before, const ListedFile& now) {
  // Times, URLs and the package size are left out on purpose: they may differ for the same
  // content, and callers decide what to do about them.
  return before.version == now.version && before.size == now.size && before.crc32 == now.crc32;
}

// What a worker reports for one file. The byte counts stay 0 when a package or delta was kept, so
// list_entries can simply add them up.
struct FileOutcome {
  ListedFile listed;
  bool rebuilt = false;
  bool time_kept = false;  // the listed time is the previous one, not the file's
  uint64_t package_bytes = 0;
  bool delta_built = false;
  uint64_t delta_bytes = 0;
};

// Packs the files on a set of threads that take indices from a shared counter. Each outcome lands
// at its file's own index, so the result follows the scan's order whichever thread finishes first.
// A pool is good for one run, because run() moves the outcomes out and the counter is not reset.
// Several constructor arguments are held by reference and must outlive it.
class PackagePool {
 public:
  PackagePool(const std::vector<GameFile>& files, const fs::path& packages_dir, const std::string& base_url,
              const std::map<std::string, ListedFile>& previous, const std::map<std::string, ListedFile>& times_from,
              const std::function<void(const PublishProgress&)>& on_progress, std::optional<uint64_t> delta_min_size)
      : files_(files),
        packages_dir_(packages_dir),
        delta_dir_(packages_dir.parent_path() / DELTA_DIR),
        delta_min_size_(delta_min_size),
        base_url_(base_url),
        previous_(previous),
        times_from_(times_from),
        on_progress_(on_progress),
        outcomes_(files.size()) {
    // Totals use the sizes seen by the scan, and work() adds the same sizes, so the byte count
    // reaches its total even if a file has changed size since.
    progress_.files_total = files.size();
    for (const GameFile& f : files) progress_.bytes_total += f.size;
  }

  // Starts the workers, waits for them and returns either an outcome for every file or all errors
  // collected. Packages written before a failure stay on disk, but no document refers to them yet.
  Result<std::vector<FileOutcome>, std::string> run(unsigned jobs) {
    if (on_progress_) on_progress_(progress_);
    // hardware_concurrency() may return 0 when it cannot tell, hence the lower bound of 1. The
    // count is then held to the number of files: 16 processors and 3 files give 3 workers.
    if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
    jobs = std::min<unsigned>(jobs, static_cast<unsigned>(std::max<std::size_t>(1, files_.size())));
    std::vector<std::thread> workers;
    workers.reserve(jobs);
    for (unsigned i = 0; i < jobs; ++i) workers.emplace_back([this] { work(); });
    // After the joins no other thread is left, which is why errors_ and outcomes_ can be read
    // below without the mutex.
    for (std::thread& t : workers) t.join();
    if (!errors_.empty()) {
      // Workers fail in no fixed order; sorting gives the same message for the same set of errors.
      std::sort(errors_.begin(), errors_.end());
      return unexpected(problem_list("packing stopped; the served list was not changed:", errors_));
    }
    return std::move(outcomes_);
  }

 private:
  // The loop of one worker: claim an index, process that file outside the lock, then record the
  // result under it.
  void work() {
    for (;;) {
      // A failure elsewhere stops new files from being claimed, but a file already being processed
      // is finished, so more than one error can be collected.
      if (failed_.load()) return;
      // The atomic increment hands each index to exactly one thread. Every worker that runs out of
      // files goes past the end once, so next_ may finish above the file count.
      const std::size_t i = next_.fetch_add(1);
      if (i >= files_.size()) return;
      Result<FileOutcome, std::string> outcome = unexpected(std::string());
      try {
        outcome = process(files_[i]);
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole program, so it is turned
        // into an error of this file.
        outcome = unexpected(fmt::format("{}: {}", files_[i].name, e.what()));
      }
      // Held while the progress callback runs, which keeps its calls one at a time and its counts
      // in rising order; a slow callback therefore delays the other workers.
      std::lock_guard lock(mutex_);
      if (!outcome) {
        errors_.push_back(outcome.error());
        failed_.store(true);
        return;
      }
      outcomes_[i] = std::move(*outcome);
      ++progress_.files_done;
      progress_.bytes_done += files_[i].size;
      if (on_progress_) on_progress_(progress_);
    }
  }

  // Digests one file, derives its version, key and URL from that, then keeps or builds its package
  // and delta files. As the version depends on the content, changed content gets a new package
  // name and the package of the live list is not overwritten.
  Result<FileOutcome, std::string> process(const GameFile& file) {
    auto digest = digest_file(file.path);
    if (!digest) return unexpected(fmt::format("{}: cannot be read: {}", file.name, digest.error()));
    FileOutcome out;
    ListedFile& listed = out.listed;
    listed.name = file.name;
    listed.size = digest->size;
    listed.crc32 = digest->crc32;
    listed.sha256 = digest->sha256_hex;
    listed.last_modified = file.last_modified;
    listed.version = file_version(file.name, digest->sha256_hex);
    const std::string key = package_key(file.name, listed.version);
    // The name "data/a b.pak" with version "0123456789abcdef" gives the key "data_a
    // b.pak.0123456789abcdef". The file on disk keeps the space, while the URL has %20 in its
    // place.
    listed.package_url = fmt::format("{}/{}/{}.zip", base_url_, PACKAGES_DIR, percent_encode(key));
    const fs::path package = packages_dir_ / (key + ".zip");

    // A fresh checkout or an unpacked build artifact gives every file a new time; the launcher
    // would then fetch it again although nothing changed. Same content keeps the listed time.
    if (const auto it = times_from_.find(file.name); it != times_from_.end() && same_content(it->second, listed)) {
      listed.last_modified = it->second.last_modified;
      // Counted only when the times really differ, so files that were never touched do not show up
      // in the summary.
      out.time_kept = listed.last_modified != file.last_modified;
    }
    if (const auto it = previous_.find(file.name); it != previous_.end()) {
      const ListedFile& before = it->second;
      std::error_code ec;
      const uint64_t on_disk = fs::file_size(package, ec);
      // previous_ is this tree's own list, unlike times_from_, because only that one says which
      // packages should be here. The recorded size must match the file on disk, so a missing or
      // cut-off package is built again; the archive itself is not opened. A recorded size of 0
      // never matches.
      if (same_content(before, listed) && !ec && before.package_size > 0 && on_disk == before.package_size) {
        listed.package_size = before.package_size;
        if (auto d = add_delta(file, out); !d) return unexpected(d.error());
        return out;
      }
    }
    // The archive records the listed time, which may be the kept one, so list and package agree.
    // write_package checks the packed entry against this digest and fails if the file changed in
    // between.
    PackageEntry entry{file.path, file.name, listed.last_modified, digest->size, digest->crc32, std::nullopt};
    auto written = write_package(entry, package);
    if (!written) return unexpected(fmt::format("{}: {}", file.name, written.error()));
    listed.package_size = *written;
    out.rebuilt = true;
    out.package_bytes = *written;
    if (auto d = add_delta(file, out); !d) return unexpected(d.error());
    return out;
  }

  std::string delta_url(const std::string& name) const { return fmt::format("{}/{}/{}", base_url_, DELTA_DIR, name); }

  // The delta files of a large file: kept when the same content has them already, otherwise made
  // from the earlier version's chunks plus a pack of the new ones.
  Result<void, std::string> add_delta(const GameFile& file, FileOutcome& out) {
    // Runs for kept and rebuilt packages alike, so turning deltas on later also covers unchanged
    // files. The threshold is inclusive: with 1048576, a file of exactly that size gets deltas.
    ListedFile& listed = out.listed;
    if (!delta_min_size_ || listed.size < *delta_min_size_) return {};
    std::optional<std::string> earlier_index;
    if (const auto it = previous_.find(file.name); it != previous_.end() && !it->second.delta_index_url.empty()) {
      const ListedFile& before = it->second;
      const std::string index_name = url_file_name(before.delta_index_url);
      const std::string pack_name = url_file_name(before.delta_pack_url);
      std::error_code ec;
      // Both files must still be there; if either is gone, the pair is made anew even for
      // unchanged content.
      if (same_content(before, listed) && fs::is_regular_file(delta_dir_ / index_name, ec) &&
          fs::is_regular_file(delta_dir_ / pack_name, ec)) {
        // Only the file names are taken from the old URLs. Building the addresses again lets a
        // changed --base-url reach kept delta files as well.
        listed.delta_index_url = delta_url(index_name);
        listed.delta_pack_url = delta_url(pack_name);
        return {};
      }
      // Handing over the earlier index lets write_delta_files build on chunks the tree already
      // has; without one, it starts from nothing.
      earlier_index = index_name;
    }
    auto written = write_delta_files(file.path, listed.size, delta_dir_, earlier_index);
    if (!written) return unexpected(fmt::format("{}: delta: {}", file.name, written.error()));
    listed.delta_index_url = delta_url(written->index_name);
    listed.delta_pack_url = delta_url(written->pack_name);
    out.delta_built = true;
    out.delta_bytes = written->bytes_written;
    return {};
  }

  // This and the other reference members belong to publish_tree, whose locals and parameters live
  // longer than the pool.
  const std::vector<GameFile>& files_;
  const fs::path packages_dir_;
  const fs::path delta_dir_;
  const std::optional<uint64_t> delta_min_size_;
  const std::string base_url_;
  const std::map<std::string, ListedFile>& previous_;
  const std::map<std::string, ListedFile>& times_from_;
  const std::function<void(const PublishProgress&)>& on_progress_;
  // Sized once in the constructor, so storing an outcome never moves the others.
  std::vector<FileOutcome> outcomes_;
  std::atomic<std::size_t> next_{0};
  // Set under the mutex but read without it at the top of each round, hence atomic.
  std::atomic<bool> failed_{false};
  std::mutex mutex_;  // errors_, progress_ and the progress callback
  std::vector<std::string> errors_;
  PublishProgress progress_;
};

// Reads a list into a map by exact name; if a name occurs twice, the first entry stays. The map's
// key is copied before the entry is moved, since a pair builds its first member first.
Result<std::map<std::string, ListedFile>, std::string> read_list_by_name(const fs::path& path) {
  auto text = read_input_file(path);
  if (!text) return unexpected(text.error());
  auto list = read_file_list(*text);
  if (!list) return unexpected(list.error());
  std::map<std::string, ListedFile> by_name;
  for (ListedFile& f : *list) by_name.emplace(f.name, std::move(f));
  return by_name;
}

// The list this tree serves now. No list means a first publish and is no cause for a warning. An
// unreadable one gives a warning and an empty map, so the publish goes on and rebuilds everything,
// whereas a bad --previous-list is an error in read_inputs.
std::map<std::string, ListedFile> previous_list(const fs::path& tree, std::vector<std::string>& warnings) {
  const fs::path path = tree / FILE_LIST_PATH;
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto list = read_list_by_name(path);
  if (!list) {
    warnings.push_back(fmt::format("the previous list {} cannot be read ({}); every package is built again",
                                   path.string(), list.error()));
    return {};
  }
  return std::move(*list);
}

// An unreadable list counts as one without removals, since the callers read the same file as a
// list of entries too and report its errors there.
std::vector<RemovedEntry> removed_in(const fs::path& list) {
  auto text = read_input_file(list);
  return text ? read_removed_entries(*text) : std::vector<RemovedEntry>{};
}

// Files the live list had and this one does not, with the last version launchers installed, and
// the files removed earlier (a player may come back after many publishes); a file listed again
// is no longer removed.
std::vector<RemovedEntry> removed_files(const std::map<std::string, ListedFile>& live,
                                        const std::vector<RemovedEntry>& removed_before,
                                        const std::vector<ListedFile>& listed) {
  // Names are compared in folded form: when "Data/A.pak" is now listed as "data/a.pak", the old
  // name is not reported as removed, because on a file system that ignores case it is the same
  // file.
  std::set<std::string> present;
  for (const ListedFile& f : listed) present.insert(unicode_lower(f.name));
  std::map<std::string, RemovedEntry> by_name;
  for (const RemovedEntry& r : removed_before) by_name[r.name] = r;
  // Live entries are written after the older removals and replace them. A file removed once,
  // listed again and now gone is thus recorded with the size and CRC of its latest version, not
  // the first one.
  for (const auto& [name, f] : live) by_name[name] = RemovedEntry{f.name, f.crc32, f.size};
  std::vector<RemovedEntry> removed;
  for (auto& [name, r] : by_name) {
    if (!present.contains(unicode_lower(name))) removed.push_back(std::move(r));
  }
  return removed;
}

// Deletes regular "*.zip" files whose name without the four characters of the extension is not in
// keep, and returns how many went. Other files are left alone, and a failed deletion is merely not
// counted.
std::size_t remove_stale_packages(const fs::path& packages_dir, const std::set<std::string>& keep) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(packages_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool stale = name.ends_with(".zip") && !keep.contains(name.substr(0, name.size() - 4));
    if (stale && it->is_regular_file(ec)) {
      std::error_code remove_ec;
      if (fs::remove(it->path(), remove_ec)) ++removed;
    }
  }
  return removed;
}

// Everything a publish needs, read and checked before the tree is touched at all.
struct PublishInputs {
  std::string base_url;
  fs::path game_dir;
  fs::path out_dir;
  GameScan scan;
  std::optional<Branding> branding;
  std::optional<PreparedLogo> logo;
  std::optional<PreparedLauncher> launcher;
  std::optional<SigningKey> list_key;
  std::optional<fs::path> previous_list_statement;              // "{--previous-list}.sig"
  // When unset, the tree's own list supplies the times as well as the live files for the removed
  // list.
  std::optional<std::map<std::string, ListedFile>> times_from;  // --previous-list
  std::vector<RemovedEntry> removed_before;                     // its "removed" member
};

// Fills in the resolved base URL and folders. Resolving comes before the is_inside check, so a
// link or ".." cannot hide that one folder lies in the other.
Result<void, std::string> resolve_folders(const PublishOptions& options, PublishInputs& in) {
  std::error_code ec;
  auto base_url = normalise_base_url(options.base_url);
  if (!base_url) return unexpected(base_url.error());
  in.base_url = std::move(*base_url);
  if (!fs::is_directory(options.game_dir, ec)) {
    return unexpected(fmt::format("the game folder {} does not exist or is not a folder", options.game_dir.string()));
  }
  in.game_dir = fs::canonical(options.game_dir, ec);
  if (ec)
    return unexpected(fmt::format("cannot resolve the game folder {}: {}", options.game_dir.string(), ec.message()));
  // The output folder may not exist yet, which canonical() would refuse; weakly_canonical()
  // resolves the part that exists and keeps the rest.
  in.out_dir = fs::weakly_canonical(fs::absolute(options.out_dir, ec), ec);
  if (ec)
    return unexpected(fmt::format("cannot resolve the output folder {}: {}", options.out_dir.string(), ec.message()));
  // A tree inside the game folder would be picked up by the scan, and the next publish would pack
  // the packages of this one.
  if (is_inside(in.out_dir, in.game_dir)) {
    return unexpected(
        fmt::format("the output tree {} lies inside the game folder {}", in.out_dir.string(), in.game_dir.string()));
  }
  return {};
}

// Any problem stops the publish, and they are reported together. An empty folder is refused as
// well: its list would name every file published before as removed.
Result<void, std::string> scan_game(PublishInputs& in) {
  in.scan = scan_game_folder(in.game_dir);
  if (!in.scan.problems.empty()) {
    return unexpected(problem_list(
        fmt::format("the game folder {} cannot be published as it is:", in.game_dir.string()), in.scan.problems));
  }
  if (in.scan.files.empty()) return unexpected(fmt::format("the game folder {} holds no files", in.game_dir.string()));
  return {};
}

// The launcher refuses to start the game without these; a tree without them installs a game that
// never starts.
void warn_missing_critical_files(const GameScan& scan, std::vector<std::string>& warnings) {
  // The names must match exactly, including letter case. All missing ones go into a single
  // warning, and the publish continues.
  std::vector<std::string> missing;
  for (std::string_view critical : CRITICAL_FILES) {
    const bool found =
        std::any_of(scan.files.begin(), scan.files.end(), [&](const GameFile& f) { return f.name == critical; });
    if (!found) missing.emplace_back(critical);
  }
  if (missing.empty()) return;
  std::string names;
  for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
  warnings.push_back(fmt::format(CRITICAL_FILES_WARNING, names));
}

// Branding is optional, and so is its logo; in.logo is set only after the bytes have been
// recognised as an image kind the launcher is offered.
Result<void, std::string> prepare_branding(const PublishOptions& options, PublishInputs& in) {
  if (!options.branding) return {};
  std::error_code ec;
  if (!fs::exists(*options.branding, ec)) {
    return unexpected(fmt::format(DOES_NOT_EXIST_TEXT, "the branding file", options.branding->string()));
  }
  auto read = read_branding(*options.branding);
  if (!read) return unexpected(read.error());
  in.branding = std::move(*read);
  if (!in.branding->logo) return {};
  if (!fs::exists(*in.branding->logo, ec)) {
    return unexpected(fmt::format(DOES_NOT_EXIST_TEXT, "the branding logo", in.branding->logo->string()));
  }
  auto bytes = read_input_file(*in.branding->logo);
  if (!bytes) return unexpected(fmt::format("the branding logo: {}", bytes.error()));
  const auto extension = logo_extension(*bytes);
  if (!extension) return unexpected(fmt::format(LOGO_KIND_TEXT, in.branding->logo->string()));
  in.logo = PreparedLogo{std::move(*bytes), *extension};
  return {};
}

// Reads the launcher, settles its version and loads its key, so that a wrong version or key fails
// before anything is written. A given version is checked for form first, then compared with the
// one built into the binary.
Result<void, std::string> prepare_launcher(const PublishOptions& options, PublishInputs& in) {
  if (!options.launcher) return {};
  const LauncherRelease& release = *options.launcher;
  if (!release.version.empty()) {
    if (auto problem = launcher_version_problem(release.version)) {
      return unexpected(fmt::format("the launcher version \"{}\" {}", release.version, *problem));
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(release.executable, ec)) {
    return unexpected(fmt::format("the launcher {} is not a file", release.executable.string()));
  }
  auto bytes = read_input_file(release.executable);
  if (!bytes) return unexpected(fmt::format("the launcher: {}", bytes.error()));
  if (bytes->empty()) return unexpected(fmt::format("the launcher {} is empty", release.executable.string()));
  auto version = announced_launcher_version(*bytes, release.version);
  if (!version) return unexpected(version.error());
  in.launcher = PreparedLauncher{std::move(*bytes), std::nullopt, std::move(*version)};
  if (release.signing_key) {
    auto key = SigningKey::load(*release.signing_key);
    if (!key) return unexpected(key.error());
    in.launcher->key = std::move(*key);
  }
  return {};
}

// Gathers everything that can fail on the caller's side. The first error ends it, with the tree
// still untouched.
Result<PublishInputs, std::string> read_inputs(const PublishOptions& options) {
  PublishInputs in;
  if (auto r = resolve_folders(options, in); !r) return unexpected(r.error());
  if (auto r = scan_game(in); !r) return unexpected(r.error());
  if (auto r = prepare_branding(options, in); !r) return unexpected(r.error());
  if (auto r = prepare_launcher(options, in); !r) return unexpected(r.error());
  if (options.signing_key) {
    if (options.valid_days < 1 || options.valid_days > MAX_VALID_DAYS) {
      return unexpected(fmt::format("--valid-days must be between 1 and {}", MAX_VALID_DAYS));
    }
    auto key = SigningKey::load(*options.signing_key);
    if (!key) return unexpected(key.error());
    in.list_key = std::move(*key);
  }
  if (options.previous_list) {
    auto list = read_list_by_name(*options.previous_list);
    if (!list) return unexpected(fmt::format(PREVIOUS_LIST_TEXT, options.previous_list->string(), list.error()));
    in.times_from = std::move(*list);
    in.removed_before = removed_in(*options.previous_list);
    // The suffix is appended to the whole file name and does not replace an extension:
    // "live/files.json" is looked up with "live/files.json.sig".
    in.previous_list_statement = *options.previous_list;
    *in.previous_list_statement += ".sig";
  }
  return in;
}

// Creates the folders the documents, packages and deltas go to. This runs before the lock is
// taken, so the tree's root exists by then.
Result<void, std::string> prepare_output_folders(const fs::path& out_dir, const fs::path& packages_dir) {
  for (const fs::path& folder :
       {out_dir, out_dir / "api/client/v3", out_dir / "api/bootstrap", packages_dir, out_dir / DELTA_DIR}) {
    if (auto r = ensure_writable_folder(folder); !r) return unexpected(tree_not_writable(r.error()));
  }
  return {};
}

// The list's entries in the scan's order, with the summary's counts; the keys the list uses.
Result<std::vector<ListedFile>, std::string> list_entries(std::vector<FileOutcome>& outcomes, PublishSummary& summary,
                                                          std::set<std::string>& keys_in_use) {
  // Turns the outcomes into list entries. Each entry is moved out of its outcome, so the outcomes
  // must not be used for names or versions afterwards.
  std::vector<ListedFile> listed;
  std::map<std::string, std::string> folded_keys;
  for (FileOutcome& o : outcomes) {
    const std::string key = package_key(o.listed.name, o.listed.version);
    // The launcher keeps one download file per key in a folder that may ignore letter case.
    auto [it, fresh] = folded_keys.emplace(unicode_lower(key), o.listed.name);
    // Two keys equal after folding would overwrite each other in such a folder. The publish ends
    // here, before any document is staged, so the served list is unchanged.
    if (!fresh)
      return unexpected(fmt::format("{} and {} would share the package name {}", it->second, o.listed.name, key));
    // The key is stored with its own letter case, since it is compared with file names on disk
    // during the clean-up.
    keys_in_use.insert(key);
    summary.file_bytes += o.listed.size;
    if (o.time_kept) ++summary.times_kept;
    if (!o.listed.delta_index_url.empty()) ++summary.delta_files;
    if (o.delta_built) ++summary.delta_built;
    summary.delta_bytes_written += o.delta_bytes;
    if (o.rebuilt) {
      summary.rebuilt.push_back(o.listed.name);
      summary.package_bytes_written += o.package_bytes;
    } else {
      ++summary.kept;
    }
    listed.push_back(std::move(o.listed));
  }
  summary.files = listed.size();
  return listed;
}

// The documents of this publish, written beside their final names and renamed into place together.
class StagedDocuments {
 public:
  StagedDocuments() = default;
  StagedDocuments(const StagedDocuments&) = delete;
  StagedDocuments& operator=(const StagedDocuments&) = delete;
  // Whatever was not committed is removed.
  ~StagedDocuments() { discard(); }

  // Writes the new bytes beside the target and remembers both paths. The order of calls is the
  // order of the later renames, which stage_statement depends on.
  Result<void, std::string> stage(const fs::path& path, const std::string& bytes) {
    auto s = stage_file(path, bytes);
    if (!s) return unexpected(s.error());
    staged_.emplace_back(*s, path);
    return {};
  }

  Result<void, std::string> commit_all() {
    // Stops at the first rename that fails. Documents already renamed stay in place, and because
    // staged_ is not cleared the destructor removes the temporary files that are left.
    for (const auto& [s, path] : staged_) {
      if (auto r = commit_staged(s, path); !r) return unexpected(r.error());
    }
    staged_.clear();
    return {};
  }

 private:
  void discard() {
    std::error_code ec;
    // Errors are ignored, as an entry that was already renamed has no staged file any more.
    for (const auto& [s, path] : staged_) fs::remove(s, ec);
    staged_.clear();
  }

  std::vector<std::pair<fs::path, fs::path>> staged_;  // staged file, final path
};

// The launcher package (kept when it exists already) and its announcement, staged.
Result<void, std::string> stage_launcher(const LauncherRelease& release, PreparedLauncher& launcher,
                                         const PublishInputs& in, StagedDocuments& documents, PublishSummary& summary) {
  // Builds the package if needed, signs when there is a key, and stages the announcement. The
  // package is written straight away, because nothing points at it until the announcement is
  // renamed.
  const fs::path launcher_dir = in.out_dir / "launcher";
  if (auto r = ensure_writable_folder(launcher_dir); !r) return unexpected(tree_not_writable(r.error()));
  LauncherAnnouncement announcement;
  announcement.version = launcher.version;
  announcement.size = launcher.bytes.size();
  announcement.crc32 = crc32_of(launcher.bytes);
  announcement.mandatory = release.mandatory;
  const std::string sha256 = sha256_hex(launcher.bytes);
  // For version 3.1.5 and a digest starting with 0123456789abcdef the name is
  // "client-3.1.5-0123456789abcdef.zip". The digest part changes with the content, so a file that
  // already has the name can be kept.
  const std::string file_name =
      fmt::format("client-{}-{}.zip", file_safe(launcher.version), sha256.substr(0, VERSION_LENGTH));
  announcement.url = fmt::format("{}/launcher/{}", in.base_url, percent_encode(file_name));
  const fs::path package = launcher_dir / file_name;
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) {
    // The executable is packed from its path, not from the bytes in memory; the expected size and
    // CRC make write_package fail if it changed since it was read. A time of 0 leaves the entry's
    // date unset by the publisher, and 0755 keeps it executable.
    PackageEntry entry{release.executable, "client", 0, announcement.size, announcement.crc32, 0755};
    if (auto r = write_package(entry, package); !r)
      return unexpected(fmt::format("the launcher package: {}", r.error()));
  }
  if (launcher.key) {
    // The statement covers the executable itself, its size and SHA-256, not the ZIP around it.
    const std::string statement = launcher_update_statement(launcher.version, announcement.size, sha256);
    auto signature = launcher.key->sign_base64(statement);
    if (!signature) return unexpected(signature.error());
    summary.signing_public_key = launcher.key->public_key_hex();
    // The signature is checked with the public half before it goes out, since one that fails would
    // make launchers refuse the update.
    if (!verify_signature(summary.signing_public_key, statement, *signature)) {
      return unexpected(std::string("the launcher signature does not verify with its own key"));
    }
    announcement.signature = std::string(LAUNCHER_SIGNATURE_PREFIX) + *signature;
  }
  if (auto r = documents.stage(in.out_dir / ANNOUNCEMENT_PATH, announcement_text(announcement)); !r) return r;
  summary.announcement_written = true;
  summary.announced_version = launcher.version;
  return {};
}

// The logo (under a name of its own content, so it is written once) and the bootstrap document.
Result<void, std::string> stage_branding(const Branding& branding, const PublishInputs& in, StagedDocuments& documents,
                                         PublishSummary& summary) {
  std::optional<std::string> logo_url;
  if (in.logo) {
    const fs::path branding_dir = in.out_dir / "branding";
    if (auto r = ensure_writable_folder(branding_dir); !r) return unexpected(tree_not_writable(r.error()));
    const std::string file_name =
        fmt::format("logo-{}.{}", sha256_hex(in.logo->bytes).substr(0, VERSION_LENGTH), in.logo->extension);
    std::error_code ec;
    if (!fs::is_regular_file(branding_dir / file_name, ec)) {
      // Written directly and not staged: the name depends on the content, and nothing refers to it
      // before the bootstrap document is renamed.
      if (auto r = write_new_file(branding_dir / file_name, in.logo->bytes); !r) return r;
    }
    logo_url = fmt::format("{}/branding/{}", in.base_url, file_name);
  }
  if (auto r = documents.stage(in.out_dir / BOOTSTRAP_PATH, bootstrap_json(branding, logo_url)); !r) return r;
  summary.bootstrap_written = true;
  return {};
}

uint64_t unix_seconds_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0; converting the negative number directly would wrap to a huge
  // version.
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

// The version of the statement this tree serves now, when it has a readable one.
std::optional<uint64_t> served_statement_version(const fs::path& path, std::vector<std::string>& warnings) {
  std::error_code ec;
  // No statement is the normal state of a new or unsigned tree, so it yields no warning, unlike
  // one that exists but cannot be read.
  if (!fs::exists(path, ec)) return std::nullopt;
  auto bytes = platform::read_whole_file(path, LIST_STATEMENT_MAX_BYTES);
  if (!bytes) {
    warnings.push_back(fmt::format(UNREADABLE_STATEMENT_WARNING, path.string(), bytes.error().message()));
    return std::nullopt;
  }
  auto statement = read_list_statement(*bytes);
  if (!statement) {
    warnings.push_back(fmt::format(UNREADABLE_STATEMENT_WARNING, path.string(), statement.error()));
    return std::nullopt;
  }
  return statement->version;
}

// The statement for exactly these list bytes, staged after the list: renamed second, so a
// launcher that reads between the two sees a mismatch, and retries.
Result<void, std::string> stage_statement(const SigningKey& key, unsigned valid_days, const std::string& list_bytes,
                                          const PublishInputs& in, StagedDocuments& documents,
                                          PublishSummary& summary) {
  const fs::path path = in.out_dir / LIST_STATEMENT_FILE;
  const uint64_t now = unix_seconds_now();
  // Grows with each publish, even one within the same second or after the clock went back.
  uint64_t previous = served_statement_version(path, summary.warnings).value_or(0);
  // A publish into a fresh tree from the live list continues the live statement's versions.
  if (in.previous_list_statement) {
    previous = std::max(previous, served_statement_version(*in.previous_list_statement, summary.warnings).value_or(0));
  }
  ListStatement statement;
  // Normally the current time, but always above the previous version. With previous 1700000000 and
  // the same second now, the result is 1700000001, and it is the same if the clock went back; an
  // hour later it is 1700003600.
  statement.version = std::max(previous + 1, now);
  // The expiry counts from the clock, not from the version. Days are widened to 64 bits before
  // multiplying; 30 days add 2592000 seconds.
  statement.expires = now + uint64_t{valid_days} * 24 * 60 * 60;
  if (statement.version > LIST_STATEMENT_NUMBER_LIMIT || statement.expires > LIST_STATEMENT_NUMBER_LIMIT) {
    return unexpected(std::string("the statement's version or expiry is out of range"));
  }
  // The digest is taken over the very bytes staged as the list, so the list must not be formatted
  // again after this.
  statement.sha256_hex = sha256_hex(list_bytes);
  auto signature =
      key.sign_base64(list_statement_signed_text(statement.version, statement.expires, statement.sha256_hex));
  if (!signature) return unexpected(signature.error());
  statement.signature = std::move(*signature);
  // Verifies the finished statement as a reader would, so a bad signature ends the publish while
  // the old list is still live.
  if (!list_statement_signature_valid(statement, key.public_key_hex())) {
    return unexpected(std::string("the file list's statement does not verify with its own key"));
  }
  if (auto r = documents.stage(path, list_statement_document(statement)); !r) return r;
  summary.list_version = statement.version;
  summary.list_expires = statement.expires;
  summary.signing_public_key = key.public_key_hex();
  return {};
}

// Packages of the list just replaced stay one more round for launchers that fetched it a moment
// ago; older ones go.
std::size_t remove_unlisted_packages(const fs::path& packages_dir, const std::set<std::string>& keys_in_use,
                                     const std::map<std::string, ListedFile>& previous) {
  // After publishes A, B and C the packages of B and C remain and those used by A alone are
  // deleted. The earlier list is the tree's own, not the one given as --previous-list.
  std::set<std::string> keep = keys_in_use;
  for (const auto& [name, f] : previous) keep.insert(package_key(f.name, f.version));
  return remove_stale_packages(packages_dir, keep);
}

// Delta files are kept as long as an index of this list or of the one it replaced needs them,
// as packages are.
std::size_t remove_unlisted_delta_files(const fs::path& delta_dir, const std::vector<ListedFile>& listed,
                                        const std::map<std::string, ListedFile>& previous) {
  // The names come from reading the indexes, because an index can refer to packs made for earlier
  // versions that no URL in the list mentions.
  std::set<std::string> keep;
  auto keep_for = [&](const ListedFile& f) {
    if (f.delta_index_url.empty()) return;
    keep.merge(delta_names_of(delta_dir, url_file_name(f.delta_index_url)));
  };
  for (const ListedFile& f : listed) keep_for(f);
  for (const auto& [name, f] : previous) keep_for(f);
  return remove_stale_delta_files(delta_dir, keep);
}

}  // namespace

// Carries out a whole publish and returns its summary. An error before the documents are committed
// leaves the served list as it was, though new packages may remain in the tree. Warnings are
// collected in the summary and do not stop it.
Result<PublishSummary, std::string> publish_tree(const PublishOptions& options,
                                                 const std::function<void(const PublishProgress&)>& on_progress) {
  auto inputs = read_inputs(options);
  if (!inputs) return unexpected(inputs.error());
  PublishInputs& in = *inputs;
  PublishSummary summary;

  const fs::path packages_dir = in.out_dir / PACKAGES_DIR;
  if (auto r = prepare_output_folders(in.out_dir, packages_dir); !r) return unexpected(r.error());
  // Kept in a local until the function returns, so the clean-up at the end is covered too. The
  // previous list is read after this point, when no other publish can replace it.
  auto lock = TreeLock::acquire(in.out_dir);
  if (!lock) return unexpected(lock.error());
  // What a killed publish left; the lock says no other publish is writing now.
  summary.leftovers_removed = remove_leftovers(in.out_dir);
  warn_missing_critical_files(in.scan, summary.warnings);

  const std::map<std::string, ListedFile> previous = previous_list(in.out_dir, summary.warnings);
  // --previous-list replaces only the source of the times; whether a package can be kept is still
  // decided by this tree's own list.
  PackagePool pool(in.scan.files, packages_dir, in.base_url, previous, in.times_from ? *in.times_from : previous,
                   on_progress, options.delta_min_size);
  auto outcomes = pool.run(options.jobs);
  if (!outcomes) return unexpected(outcomes.error());
  std::set<std::string> keys_in_use;
  auto listed = list_entries(*outcomes, summary, keys_in_use);
  if (!listed) return unexpected(listed.error());

  // Things the new documents point at go in before the documents themselves.
  StagedDocuments documents;
  if (in.launcher) {
    if (auto r = stage_launcher(*options.launcher, *in.launcher, in, documents, summary); !r)
      return unexpected(r.error());
  } else {
    std::error_code ec;
    // An announcement from an earlier publish stays in place and is still served, so the warning
    // is for a tree that has none.
    if (!fs::exists(in.out_dir / ANNOUNCEMENT_PATH, ec)) summary.warnings.emplace_back(NO_ANNOUNCEMENT_WARNING);
  }
  if (in.branding) {
    if (auto r = stage_branding(*in.branding, in, documents, summary); !r) return unexpected(r.error());
    for (std::string& w : contrast_warnings(*in.branding)) summary.warnings.push_back(std::move(w));
  }
  // With --previous-list, that list is what players have now, even if this tree is new or served
  // something else.
  const std::map<std::string, ListedFile>& live = in.times_from ? *in.times_from : previous;
  // The tree's own removals are read from the list file here, while it is still the old one; after
  // the commit it would be the new list.
  const std::vector<RemovedEntry> removed =
      removed_files(live, in.times_from ? in.removed_before : removed_in(in.out_dir / FILE_LIST_PATH), *listed);
  summary.removed_listed = removed.size();
  const std::string list_bytes = published_file_list(*listed, removed, options.compact_list_above);
  // A list the launchers refuse stops every player's updates: the live one stays.
  if (auto refusal = launcher_refusal(list_bytes, *listed, removed.size())) return unexpected(*refusal);
  // Staged ahead of the statement, so that commit_all renames it first.
  if (auto r = documents.stage(in.out_dir / FILE_LIST_PATH, list_bytes); !r) return unexpected(r.error());
  if (in.list_key) {
    if (auto r = stage_statement(*in.list_key, options.valid_days, list_bytes, in, documents, summary); !r)
      return unexpected(r.error());
  }

  (void)platform::sync_folder(packages_dir);
  (void)platform::sync_folder(in.out_dir / DELTA_DIR);
  // From here on launchers see the new list. The folders holding packages and deltas were synced
  // just before, so the list does not reach the disk ahead of the names it refers to.
  if (auto r = documents.commit_all(); !r) return unexpected(r.error());
  if (!in.list_key) {
    // An earlier statement cannot match this list; it would only read as a forgery.
    std::error_code ec;
    // remove() returns true only when there was a file, so a tree that was never signed gets no
    // warning.
    if (fs::remove(in.out_dir / LIST_STATEMENT_FILE, ec)) summary.warnings.emplace_back(STALE_STATEMENT_WARNING);
  }
  (void)platform::sync_folder(in.out_dir / "api/client/v3");
  (void)platform::sync_folder(in.out_dir / "api/bootstrap");

  // Cleaning up waits until the new list is in place; done earlier, a failed commit would leave
  // the old list pointing at deleted files.
  summary.stale_removed = remove_unlisted_packages(packages_dir, keys_in_use, previous);
  summary.delta_stale_removed = remove_unlisted_delta_files(in.out_dir / DELTA_DIR, *listed, previous);
  return summary;
}

}  // namespace launcher::publish
