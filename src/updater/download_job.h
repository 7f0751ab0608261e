#pragma once
// DownloadJob: one entry of the file list prepared for work. The file list fills the first
// fields, the plan the paths, and the pools and the download the counters.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace launcher {

// The list's "delta" descriptor of a package, when it is complete: an index of the file's chunks
// and the pack that holds them (delta_update.h).
struct DeltaSource {
  std::string mode;
  std::string index_url;
  std::string pack_url;
  int64_t data_offset = 0;
  bool operator==(const DeltaSource&) const = default;
};

// A path held as its text alone. std::filesystem::path also keeps each of its components, a few
// hundred bytes a path, and a plan of tens of thousands of jobs holds three paths per job. It
// converts to a std::filesystem::path wherever one is taken, and compares as one.
//
// A path under a folder that many paths share (the game folder, the staging folder) keeps that
// folder's text once for all of them and only its own rest beside it: the folder is most of each
// path's length.
class PathText {
 public:
  using SharedFolder = std::shared_ptr<const std::string>;

  PathText() = default;
  PathText(const std::filesystem::path& path) : rest_(path.native()) {}  // NOLINT(google-explicit-constructor)
  // `path` under `folder`'s text; a path that does not start with it is kept whole.
  PathText(SharedFolder folder, const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (folder && text.starts_with(*folder)) {
      rest_.assign(text, folder->size());
      folder_ = std::move(folder);
    } else {
      rest_ = text;
    }
  }
  operator std::filesystem::path() const { return path(); }  // NOLINT(google-explicit-constructor)

  // The text of a folder for the paths under it.
  static SharedFolder shared_folder(const std::filesystem::path& folder) {
    return std::make_shared<const std::string>(folder.native());
  }

  std::filesystem::path path() const { return std::filesystem::path(string()); }
  std::string string() const { return folder_ ? *folder_ + rest_ : rest_; }
  bool empty() const { return rest_.empty() && (!folder_ || folder_->empty()); }
  std::filesystem::path parent_path() const { return path().parent_path(); }
  std::filesystem::path filename() const { return path().filename(); }

  friend std::filesystem::path operator/(const PathText& a, const std::filesystem::path& b) { return a.path() / b; }
  friend bool operator==(const PathText& a, const PathText& b) { return a.path() == b.path(); }
  friend bool operator==(const PathText& a, const std::filesystem::path& b) { return a.path() == b; }

 private:
  SharedFolder folder_;
  std::string rest_;
};

// An optional value kept on the heap: a field most jobs leave empty costs one pointer in each of
// the tens of thousands of jobs a long list makes, instead of the value's whole room.
template <class T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): used like std::optional
  HeapOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  HeapOptional(const HeapOptional& o) : value_(o.value_ ? std::make_unique<T>(*o.value_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& o) {
    if (this != &o) value_ = o.value_ ? std::make_unique<T>(*o.value_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  ~HeapOptional() = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return value_.get(); }
  T* operator->() { return value_.get(); }
  void reset() { value_.reset(); }
  operator std::optional<T>() const {  // NOLINT(google-explicit-constructor)
    return value_ ? std::optional<T>(*value_) : std::nullopt;
  }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const HeapOptional& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const HeapOptional& a, const T& b) { return a.has_value() && *a == b; }
  friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::unique_ptr<T> value_;
};

struct DownloadJob {
  std::string name;           // the listed name of the installed file, unchanged
  std::string url;            // package address with the version query
  std::string key;            // "{sanitised name}.{sanitised version}": the job in texts and telemetry
  std::string version;        // the version text the key and the url were made from
  std::string relative_path;  // normalised, "/"-joined (plan)
  PathText target_path;       // game folder + relative_path (plan)
  std::string staging_name;   // digest of path and version: names the part file and job folder (plan)
  PathText job_dir;           // staging folder + staging_name (plan)
  PathText part_path;         // staging folder + "{staging_name}.zip.part" (plan)
  std::optional<uint32_t> crc32;
  // The installed file's SHA-256 as the list gives it; the extracted file must match it.
  std::optional<std::array<uint8_t, 32>> sha256;
  int64_t file_size = 0;
  int64_t last_modified = 0;
  int64_t package_size = 0;            // 0 until known
  int64_t listed_package_size = 0;     // the list's package size: no download may exceed it (0: none)
  int64_t total_bytes = 0;             // this job's share of the download total
  std::atomic<int64_t> downloaded{0};  // part-file bytes counted into downloaded_bytes
  std::atomic<int64_t> extracted{0};   // main-file bytes counted into extracted_bytes
  bool complete_marker = false;
  // The part file was there before this run's first download: a power cut may have left zeros
  // where its unsynced data was (set by the download).
  bool part_from_earlier_run = false;
  // A file the list says was removed from the game: `name`, `crc32` and `file_size` are those of
  // its last published version; nothing is downloaded for it.
  bool removed = false;
  // Its one file is staged directly in the shard folder, without a job folder (staging.h): set by
  // the extraction that unpacked it or the reuse that found it sealed.
  bool staged_in_shard = false;
  // The staging folder held nothing of this job when the run began (set by the progress count):
  // its first download need not look for a part file.
  bool staged_nothing = false;
  // Its package was downloaded into memory and unpacked from there: it never had a part file.
  bool package_held = false;
  HeapOptional<DeltaSource> delta;

  DownloadJob() = default;
  // Jobs move between lists before any worker touches them; the counters are copied by value.
  DownloadJob(const DownloadJob& o) { *this = o; }
  DownloadJob(DownloadJob&& o) noexcept { *this = std::move(o); }
  DownloadJob& operator=(const DownloadJob& o) {
    if (this == &o) return *this;
    name = o.name;
    url = o.url;
    key = o.key;
    version = o.version;
    relative_path = o.relative_path;
    target_path = o.target_path;
    staging_name = o.staging_name;
    job_dir = o.job_dir;
    part_path = o.part_path;
    copy_facts(o);
    return *this;
  }
  // A list of tens of thousands of jobs grows and is filtered by moves, without copying its texts.
  DownloadJob& operator=(DownloadJob&& o) noexcept {
    if (this == &o) return *this;
    name = std::move(o.name);
    url = std::move(o.url);
    key = std::move(o.key);
    version = std::move(o.version);
    relative_path = std::move(o.relative_path);
    target_path = std::move(o.target_path);
    staging_name = std::move(o.staging_name);
    job_dir = std::move(o.job_dir);
    part_path = std::move(o.part_path);
    copy_facts(o);
    return *this;
  }

 private:
  void copy_facts(const DownloadJob& o) {
    crc32 = o.crc32;
    sha256 = o.sha256;
    file_size = o.file_size;
    last_modified = o.last_modified;
    package_size = o.package_size;
    listed_package_size = o.listed_package_size;
    total_bytes = o.total_bytes;
    downloaded.store(o.downloaded.load());
    extracted.store(o.extracted.load());
    complete_marker = o.complete_marker;
    part_from_earlier_run = o.part_from_earlier_run;
    removed = o.removed;
    staged_in_shard = o.staged_in_shard;
    staged_nothing = o.staged_nothing;
    package_held = o.package_held;
    delta = o.delta;
  }
};

}  // namespace launcher
