#include "publish/publisher.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "publish/announcement.h"
#include "publish/branding.h"
#include "publish/digest.h"
#include "publish/file_list.h"
#include "publish/names.h"
#include "publish/package.h"
#include "publish/scan.h"
#include "publish/signing.h"
#include "publish/tree_files.h"

namespace launcher::publish {

namespace fs = std::filesystem;

namespace {

std::string problem_list(std::string_view headline, const std::vector<std::string>& problems) {
  std::string text(headline);
  for (const std::string& p : problems) text += "\n  - " + p;
  return text;
}

Result<std::string, std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(fmt::format("cannot read {}", path.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unexpected(fmt::format("cannot read {}", path.string()));
  return bytes;
}

Result<std::string, std::string> normalise_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  const bool scheme = url.starts_with("http://") || url.starts_with("https://");
  const std::size_t host_start = url.find("://") + 3;
  if (!scheme || url.size() <= host_start || url[host_start] == '/') {
    return unexpected(fmt::format("the base URL \"{}\" must be an http:// or https:// address with a host", url));
  }
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\') {
      return unexpected(fmt::format("the base URL \"{}\" must be a plain address (no spaces, query or fragment)", url));
    }
  }
  return url;
}

// Keeps a version text usable as part of a file name.
std::string file_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

struct PreparedLauncher {
  std::string bytes;
  std::optional<SigningKey> key;
};

struct PreparedLogo {
  std::string bytes;
  std::string extension;
};

struct FileOutcome {
  ListedFile listed;
  bool rebuilt = false;
  uint64_t package_bytes = 0;
};

class PackagePool {
 public:
  PackagePool(const std::vector<GameFile>& files, const fs::path& packages_dir, const std::string& base_url,
              const std::map<std::string, ListedFile>& previous, const std::function<void(const PublishProgress&)>& on_progress)
      : files_(files), packages_dir_(packages_dir), base_url_(base_url), previous_(previous), on_progress_(on_progress),
        outcomes_(files.size()) {
    progress_.files_total = files.size();
    for (const GameFile& f : files) progress_.bytes_total += f.size;
  }

  Result<std::vector<FileOutcome>, std::string> run(unsigned jobs) {
    if (on_progress_) on_progress_(progress_);
    if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
    jobs = std::min<unsigned>(jobs, static_cast<unsigned>(std::max<std::size_t>(1, files_.size())));
    std::vector<std::thread> workers;
    workers.reserve(jobs);
    for (unsigned i = 0; i < jobs; ++i) workers.emplace_back([this] { work(); });
    for (std::thread& t : workers) t.join();
    if (!errors_.empty()) {
      std::sort(errors_.begin(), errors_.end());
      return unexpected(problem_list("packing stopped; the served list was not changed:", errors_));
    }
    return std::move(outcomes_);
  }

 private:
  void work() {
    for (;;) {
      if (failed_.load()) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= files_.size()) return;
      Result<FileOutcome, std::string> outcome = unexpected(std::string());
      try {
        outcome = process(files_[i]);
      } catch (const std::exception& e) {
        outcome = unexpected(fmt::format("{}: {}", files_[i].name, e.what()));
      }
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

  Result<FileOutcome, std::string> process(const GameFile& file) {
    auto digest = digest_file(file.path);
    if (!digest) return unexpected(fmt::format("{}: cannot be read: {}", file.name, digest.error()));
    FileOutcome out;
    ListedFile& listed = out.listed;
    listed.name = file.name;
    listed.size = digest->size;
    listed.crc32 = digest->crc32;
    listed.last_modified = file.last_modified;
    listed.version = file_version(file.name, digest->sha256_hex);
    const std::string key = package_key(file.name, listed.version);
    listed.package_url = fmt::format("{}/{}/{}.zip", base_url_, PACKAGES_DIR, percent_encode(key));
    const fs::path package = packages_dir_ / (key + ".zip");

    if (const auto it = previous_.find(file.name); it != previous_.end()) {
      const ListedFile& before = it->second;
      std::error_code ec;
      const uint64_t on_disk = fs::file_size(package, ec);
      if (before.version == listed.version && before.size == listed.size && before.crc32 == listed.crc32 && !ec &&
          before.package_size > 0 && on_disk == before.package_size) {
        listed.package_size = before.package_size;
        return out;
      }
    }
    PackageEntry entry{file.path, file.name, file.last_modified, digest->size, digest->crc32, std::nullopt};
    auto written = write_package(entry, package);
    if (!written) return unexpected(fmt::format("{}: {}", file.name, written.error()));
    listed.package_size = *written;
    out.rebuilt = true;
    out.package_bytes = *written;
    return out;
  }

  const std::vector<GameFile>& files_;
  const fs::path packages_dir_;
  const std::string base_url_;
  const std::map<std::string, ListedFile>& previous_;
  const std::function<void(const PublishProgress&)>& on_progress_;
  std::vector<FileOutcome> outcomes_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;  // errors_, progress_ and the progress callback
  std::vector<std::string> errors_;
  PublishProgress progress_;
};

std::map<std::string, ListedFile> previous_list(const fs::path& tree, std::vector<std::string>& warnings) {
  std::map<std::string, ListedFile> by_name;
  const fs::path path = tree / FILE_LIST_PATH;
  std::error_code ec;
  if (!fs::exists(path, ec)) return by_name;
  auto text = read_whole_file(path);
  auto list = text ? read_file_list(*text) : Result<std::vector<ListedFile>, std::string>(unexpected(text.error()));
  if (!list) {
    warnings.push_back(fmt::format("the previous list {} cannot be read ({}); every package is built again", path.string(), list.error()));
    return by_name;
  }
  for (ListedFile& f : *list) by_name.emplace(f.name, std::move(f));
  return by_name;
}

std::size_t remove_stale_packages(const fs::path& packages_dir, const std::set<std::string>& keep) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(packages_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool leftover = name.ends_with(".zip.tmp");
    const bool stale = name.ends_with(".zip") && !keep.contains(name.substr(0, name.size() - 4));
    if ((leftover || stale) && it->is_regular_file(ec)) {
      std::error_code remove_ec;
      if (fs::remove(it->path(), remove_ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace

Result<PublishSummary, std::string> publish_tree(const PublishOptions& options,
                                                 const std::function<void(const PublishProgress&)>& on_progress) {
  PublishSummary summary;
  std::error_code ec;

  // Everything is checked before the tree is touched at all.
  auto base_url = normalise_base_url(options.base_url);
  if (!base_url) return unexpected(base_url.error());
  if (!fs::is_directory(options.game_dir, ec)) {
    return unexpected(fmt::format("the game folder {} does not exist or is not a folder", options.game_dir.string()));
  }
  const fs::path game_dir = fs::canonical(options.game_dir, ec);
  if (ec) return unexpected(fmt::format("cannot resolve the game folder {}: {}", options.game_dir.string(), ec.message()));
  const fs::path out_dir = fs::weakly_canonical(fs::absolute(options.out_dir, ec), ec);
  if (ec) return unexpected(fmt::format("cannot resolve the output folder {}: {}", options.out_dir.string(), ec.message()));
  if (is_inside(out_dir, game_dir)) {
    return unexpected(fmt::format("the output tree {} lies inside the game folder {}", out_dir.string(), game_dir.string()));
  }

  GameScan scan = scan_game_folder(game_dir);
  if (!scan.problems.empty()) {
    return unexpected(problem_list(fmt::format("the game folder {} cannot be published as it is:", game_dir.string()), scan.problems));
  }
  if (scan.files.empty()) return unexpected(fmt::format("the game folder {} holds no files", game_dir.string()));

  std::optional<Branding> branding;
  std::optional<PreparedLogo> logo;
  if (options.branding) {
    auto read = read_branding(*options.branding);
    if (!read) return unexpected(read.error());
    branding = std::move(*read);
    if (branding->logo) {
      auto bytes = read_whole_file(*branding->logo);
      if (!bytes) return unexpected(fmt::format("the branding logo: {}", bytes.error()));
      const auto extension = logo_extension(*bytes);
      if (!extension) return unexpected(fmt::format("the branding logo {} is neither a PNG nor a JPEG image", branding->logo->string()));
      logo = PreparedLogo{std::move(*bytes), *extension};
    }
  }

  std::optional<PreparedLauncher> launcher;
  if (options.launcher) {
    const LauncherRelease& release = *options.launcher;
    if (auto problem = launcher_version_problem(release.version)) {
      return unexpected(fmt::format("the launcher version \"{}\" {}", release.version, *problem));
    }
    if (!fs::is_regular_file(release.executable, ec)) {
      return unexpected(fmt::format("the launcher {} is not a file", release.executable.string()));
    }
    auto bytes = read_whole_file(release.executable);
    if (!bytes) return unexpected(fmt::format("the launcher: {}", bytes.error()));
    if (bytes->empty()) return unexpected(fmt::format("the launcher {} is empty", release.executable.string()));
    launcher = PreparedLauncher{std::move(*bytes), std::nullopt};
    if (release.signing_key) {
      auto key = SigningKey::load(*release.signing_key);
      if (!key) return unexpected(key.error());
      launcher->key = std::move(*key);
    }
  }

  const fs::path packages_dir = out_dir / PACKAGES_DIR;
  for (const fs::path& folder : {out_dir, out_dir / "api/client/v3", out_dir / "api/bootstrap", packages_dir}) {
    if (auto r = ensure_writable_folder(folder); !r) return unexpected("the output tree cannot be written: " + r.error());
  }
  auto lock = TreeLock::acquire(out_dir);
  if (!lock) return unexpected(lock.error());

  const std::map<std::string, ListedFile> previous = previous_list(out_dir, summary.warnings);

  PackagePool pool(scan.files, packages_dir, *base_url, previous, on_progress);
  auto outcomes = pool.run(options.jobs);
  if (!outcomes) return unexpected(outcomes.error());

  std::vector<ListedFile> listed;
  std::set<std::string> keys_in_use;
  std::map<std::string, std::string> folded_keys;
  for (FileOutcome& o : *outcomes) {
    const std::string key = package_key(o.listed.name, o.listed.version);
    // The launcher keeps one download file per key in a folder that may ignore letter case.
    auto [it, fresh] = folded_keys.emplace(unicode_lower(key), o.listed.name);
    if (!fresh) return unexpected(fmt::format("{} and {} would share the package name {}", it->second, o.listed.name, key));
    keys_in_use.insert(key);
    summary.file_bytes += o.listed.size;
    if (o.rebuilt) {
      summary.rebuilt.push_back(o.listed.name);
      summary.package_bytes_written += o.package_bytes;
    } else {
      ++summary.kept;
    }
    listed.push_back(std::move(o.listed));
  }
  summary.files = listed.size();

  // Things the new documents point at go in before the documents themselves.
  std::vector<std::pair<fs::path, fs::path>> staged;  // staged file, final path
  auto stage = [&](const fs::path& path, const std::string& bytes) -> Result<void, std::string> {
    auto s = stage_file(path, bytes);
    if (!s) return unexpected(s.error());
    staged.emplace_back(*s, path);
    return {};
  };
  auto discard_staged = [&] {
    for (const auto& [s, path] : staged) fs::remove(s, ec);
  };

  if (launcher) {
    const LauncherRelease& release = *options.launcher;
    const fs::path launcher_dir = out_dir / "launcher";
    if (auto r = ensure_writable_folder(launcher_dir); !r) return unexpected("the output tree cannot be written: " + r.error());
    LauncherAnnouncement announcement;
    announcement.version = release.version;
    announcement.size = launcher->bytes.size();
    announcement.crc32 = crc32_of(launcher->bytes);
    announcement.mandatory = release.mandatory;
    const std::string file_name =
        fmt::format("client-{}-{}.zip", file_safe(release.version), sha256_hex(launcher->bytes).substr(0, VERSION_LENGTH));
    announcement.url = fmt::format("{}/launcher/{}", *base_url, percent_encode(file_name));
    const fs::path package = launcher_dir / file_name;
    if (!fs::is_regular_file(package, ec)) {
      PackageEntry entry{release.executable, "client", 0, announcement.size, announcement.crc32, 0755};
      if (auto r = write_package(entry, package); !r) return unexpected(fmt::format("the launcher package: {}", r.error()));
    }
    if (launcher->key) {
      auto signature = launcher->key->sign_base64(launcher->bytes);
      if (!signature) return unexpected(signature.error());
      summary.signing_public_key = launcher->key->public_key_hex();
      if (!verify_signature(summary.signing_public_key, launcher->bytes, *signature)) {
        return unexpected(std::string("the launcher signature does not verify with its own key"));
      }
      announcement.signature = *signature;
    }
    if (auto r = stage(out_dir / ANNOUNCEMENT_PATH, announcement_text(announcement)); !r) {
      discard_staged();
      return unexpected(r.error());
    }
    summary.announcement_written = true;
    summary.announced_version = release.version;
  } else if (!fs::exists(out_dir / ANNOUNCEMENT_PATH, ec)) {
    summary.warnings.push_back("the tree has no launcher announcement, so launchers report HTTP 404 for their update check "
                               "(publish with --launcher and --launcher-version)");
  }

  if (branding) {
    std::optional<std::string> logo_url;
    if (logo) {
      const fs::path branding_dir = out_dir / "branding";
      if (auto r = ensure_writable_folder(branding_dir); !r) {
        discard_staged();
        return unexpected("the output tree cannot be written: " + r.error());
      }
      const std::string file_name = fmt::format("logo-{}.{}", sha256_hex(logo->bytes).substr(0, VERSION_LENGTH), logo->extension);
      if (!fs::is_regular_file(branding_dir / file_name, ec)) {
        if (auto r = write_new_file(branding_dir / file_name, logo->bytes); !r) {
          discard_staged();
          return unexpected(r.error());
        }
      }
      logo_url = fmt::format("{}/branding/{}", *base_url, file_name);
    }
    if (auto r = stage(out_dir / BOOTSTRAP_PATH, bootstrap_json(*branding, logo_url)); !r) {
      discard_staged();
      return unexpected(r.error());
    }
    summary.bootstrap_written = true;
  }

  if (auto r = stage(out_dir / FILE_LIST_PATH, file_list_json(listed)); !r) {
    discard_staged();
    return unexpected(r.error());
  }

  sync_folder(packages_dir);
  for (const auto& [s, path] : staged) {
    if (auto r = commit_staged(s, path); !r) {
      discard_staged();
      return unexpected(r.error());
    }
  }
  sync_folder(out_dir / "api/client/v3");
  sync_folder(out_dir / "api/bootstrap");

  // Packages of the list just replaced stay one more round for launchers that fetched it a moment
  // ago; older ones go.
  std::set<std::string> keep = keys_in_use;
  for (const auto& [name, f] : previous) keep.insert(package_key(f.name, f.version));
  summary.stale_removed = remove_stale_packages(packages_dir, keep);
  return summary;
}

}  // namespace launcher::publish
