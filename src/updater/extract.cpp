#include "updater/extract.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "common/text.h"
#include "platform/file.h"
#include "platform/file_times.h"
#include "updater/own_files.h"
#include "updater/relative_path.h"
#include "updater/sha256.h"
#include "updater/staging.h"
#include "updater/zip_dos_times.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 262144;
constexpr int COMMIT_TRIES = 20;
constexpr auto COMMIT_RETRY_PAUSE = std::chrono::milliseconds(100);

constexpr const char* BAD_ENTRY_PATH_TEXT = "Zip içinde geçersiz dosya yolu: {}";
constexpr const char* CRC_MISMATCH_TEXT = "{}: indirilen dosya listedeki sürümle uyuşmuyor";
constexpr const char* SHORT_ENTRY_TEXT = "{} eksik açıldı ({}/{} bayt)";
constexpr const char* SIZE_MISMATCH_TEXT = "{} boyut uyuşmuyor ({}/{} bayt)";
constexpr const char* MAIN_MISSING_TEXT = "{} zip içinde bulunamadı";
constexpr const char* SHA256_MISMATCH_TEXT = "{}: indirilen dosyanın SHA-256 özeti listedekiyle uyuşmuyor";
constexpr const char* SHA256_MISSING_TEXT = "{}: dosya listesinde SHA-256 özeti yok";
constexpr const char* UNLISTED_ENTRY_TEXT = "{}: pakette listede olmayan bir dosya var: {}";
constexpr const char* COMPANIONS_TOO_LARGE_TEXT = "{}: paketteki ek dosyalar izin verilen boyutu aşıyor ({}/{} bayt)";

ExtractFailure file_failure(std::string message, bool unreadable = false) {
  return ExtractFailure{FileError{std::move(message)}, unreadable, !unreadable};
}
ExtractFailure io_failure(const std::error_code& ec, bool unreadable = false) {
  const bool disk_full = ec == std::errc::no_space_on_device;
  // A full disk is no reason to think the package unreadable: fetching it again would fill it again.
  return ExtractFailure{file_error(ec), unreadable && !disk_full, false, disk_full};
}
ExtractFailure cancelled() { return ExtractFailure{Cancelled{}}; }

uint64_t saturating_sum(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::string archive_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Removes what an earlier attempt left and creates the job folder anew.
Result<void, ExtractFailure> make_fresh_job_folder(const fs::path& job_dir) {
  remove_dir_all_retrying(job_dir);
  std::error_code ec;
  fs::create_directories(job_dir, ec);
  if (ec) return unexpected(io_failure(ec, true));
  return {};
}

// The package as an archive; the descriptor belongs to the archive once it is open.
Result<Archive, ExtractFailure> open_archive(const fs::path& part_path) {
  auto file = platform::File::open(part_path, platform::File::READ_ONLY);
  if (!file) return unexpected(io_failure(file.error(), true));
  int code = 0;
  zip_t* archive = zip_fdopen(file->descriptor(), 0, &code);
  if (archive == nullptr) return unexpected(file_failure(archive_error_text(code), true));
  (void)file->release();
  return Archive(archive);
}

// An entry that is to be written: its checks against the job passed.
struct CheckedEntry {
  zip_uint64_t index = 0;
  std::string name;  // as the archive stores it
  ResolvedPath path;
  bool is_main = false;
  uint64_t recorded_size = 0;
};

// Nothing for a folder entry; a failure for an unsafe name or a main file whose recorded CRC-32
// is not the listed one (before anything of it is written).
Result<std::optional<CheckedEntry>, ExtractFailure> check_entry(zip_t* archive, zip_uint64_t index,
                                                                const DownloadJob& job,
                                                                std::string_view executable_name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return unexpected(file_failure(zip_strerror(archive)));
  CheckedEntry entry;
  entry.index = index;
  entry.name = (st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr ? st.name : "";
  if (!entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\')) {
    return std::optional<CheckedEntry>();
  }
  auto resolved = resolve_relative_path(job.job_dir, entry.name);
  if (!resolved || is_launcher_own_path(resolved->relative, executable_name)) {
    return unexpected(file_failure(fmt::format(BAD_ENTRY_PATH_TEXT, entry.name)));
  }
  entry.path = std::move(*resolved);
  entry.is_main = ascii_iequals(entry.path.relative, job.relative_path);
  if (entry.is_main && job.crc32 && (st.valid & ZIP_STAT_CRC) != 0 && st.crc != *job.crc32) {
    return unexpected(file_failure(fmt::format(CRC_MISMATCH_TEXT, job.name)));
  }
  entry.recorded_size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  if (entry.is_main) {
    // Written under the listed spelling, so a case-sensitive file system finds it where it is listed.
    entry.path = ResolvedPath{job.relative_path, job.job_dir / job.relative_path};
    // Known before a byte is written: a main file of another size would be refused afterwards anyway.
    if (static_cast<int64_t>(entry.recorded_size) != job.file_size || entry.recorded_size > INT64_MAX) {
      return unexpected(file_failure(fmt::format(SIZE_MISMATCH_TEXT, job.name, entry.recorded_size, job.file_size)));
    }
  }
  return std::optional<CheckedEntry>(std::move(entry));
}

// The count written must be the recorded size, and the main file's recorded size the listed one.
Result<void, ExtractFailure> check_written(const CheckedEntry& entry, uint64_t written, const DownloadJob& job) {
  if (written != entry.recorded_size) {
    return unexpected(file_failure(fmt::format(SHORT_ENTRY_TEXT, entry.name, written, entry.recorded_size)));
  }
  if (entry.is_main && static_cast<int64_t>(entry.recorded_size) != job.file_size) {
    return unexpected(file_failure(fmt::format(SIZE_MISMATCH_TEXT, job.name, written, job.file_size)));
  }
  return {};
}

// The listed time for the main file when there is one, otherwise the archive's own date-time.
Result<void, ExtractFailure> stamp_modification_time(zip_t* archive, const CheckedEntry& entry, const DownloadJob& job,
                                                     const std::optional<std::vector<CentralEntry>>& central) {
  std::optional<int64_t> mtime;
  if (entry.is_main && job.last_modified > 0) {
    mtime = job.last_modified;
  } else if (central && entry.index < central->size()) {
    // The stored DOS fields are matched to the reader's entries by position and raw name.
    const CentralEntry& stored = (*central)[entry.index];
    const char* raw = zip_get_name(archive, entry.index, ZIP_FL_ENC_RAW);
    if (stored.modified && raw != nullptr && stored.raw_name == raw) mtime = dos_time_to_unix(*stored.modified);
  }
  if (!mtime) return {};
  auto set = platform::set_modification_time(entry.path.full, *mtime);
  if (!set) return unexpected(io_failure(set.error()));
  return {};
}

// Durable with its folder entry (write_file_atomically syncs both), and written only after every
// file it names was synced: a later run commits what a marker names without looking at the data.
Result<void, std::error_code> write_marker(const fs::path& job_dir, const std::vector<std::string>& files) {
  return platform::write_file_atomically(job_dir / COMPLETE_MARKER_NAME, marker_text(files));
}

// One pass over a package. Every stop check of the extraction goes through stopped().
class Extraction {
 public:
  Extraction(DownloadJob& job, ProgressCounters& counters, std::stop_token stop, std::string_view executable_name,
             bool require_listed_entries)
      : job_(job),
        counters_(counters),
        stop_(std::move(stop)),
        executable_name_(executable_name),
        require_listed_entries_(require_listed_entries),
        companion_limit_(static_cast<uint64_t>(std::max<int64_t>(job.file_size, 0)) + COMPANION_ALLOWANCE),
        finished_{job.name, {}, job.job_dir} {}

  Result<FinishedJob, ExtractFailure> run() {
    if (stopped()) return unexpected(cancelled());
    if (require_listed_entries_ && !job_.sha256) {
      return unexpected(file_failure(fmt::format(SHA256_MISSING_TEXT, job_.name)));
    }
    if (auto made = make_fresh_job_folder(job_.job_dir); !made) return unexpected(std::move(made).error());
    auto archive = open_archive(job_.part_path);
    if (!archive) return unexpected(std::move(archive).error());
    const auto central = read_central_directory(job_.part_path);
    buffer_.resize(COPY_BUFFER_SIZE);

    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
      if (stopped()) return unexpected(cancelled());
      auto done = extract_entry(archive->get(), static_cast<zip_uint64_t>(index), central);
      if (!done) return unexpected(std::move(done).error());
    }

    if (!main_found_) return unexpected(file_failure(fmt::format(MAIN_MISSING_TEXT, job_.name)));
    if (auto marked = write_marker(job_.job_dir, finished_.files); !marked) {
      return unexpected(io_failure(marked.error()));
    }
    archive->reset();
    remove_file_retrying(job_.part_path);
    return std::move(finished_);
  }

 private:
  bool stopped() const { return stop_.stop_requested(); }

  Result<void, ExtractFailure> extract_entry(zip_t* archive, zip_uint64_t index,
                                             const std::optional<std::vector<CentralEntry>>& central) {
    Entry reader(zip_fopen_index(archive, index, 0));
    if (!reader) return unexpected(file_failure(zip_strerror(archive)));
    auto checked = check_entry(archive, index, job_, executable_name_);
    if (!checked) return unexpected(std::move(checked).error());
    if (!*checked) return {};  // a folder entry
    const CheckedEntry& entry = **checked;
    if (require_listed_entries_ && !entry.is_main) {
      return unexpected(file_failure(fmt::format(UNLISTED_ENTRY_TEXT, job_.name, entry.name)));
    }
    // Companions (and a second copy of the main file) share one budget, checked on the recorded
    // sizes before writing; the copy below never writes past a recorded size.
    if (!entry.is_main || main_found_) {
      if (entry.recorded_size > companion_limit_ - companion_bytes_) {
        return unexpected(
            file_failure(fmt::format(COMPANIONS_TOO_LARGE_TEXT, job_.name,
                                     saturating_sum(companion_bytes_, entry.recorded_size), companion_limit_)));
      }
      companion_bytes_ += entry.recorded_size;
    }

    auto written = copy_entry(reader.get(), entry);
    if (!written) return unexpected(std::move(written).error());
    if (auto r = check_written(entry, *written, job_); !r) return r;
    if (entry.is_main && job_.sha256 && main_digest_ != *job_.sha256) {
      return unexpected(file_failure(fmt::format(SHA256_MISMATCH_TEXT, job_.name)));
    }
    if (auto r = stamp_modification_time(archive, entry, job_, central); !r) return r;

    // An archive naming one path twice leaves the later copy; it is committed once.
    auto& files = finished_.files;
    if (std::find(files.begin(), files.end(), entry.path.relative) == files.end()) files.push_back(entry.path.relative);
    main_found_ = main_found_ || entry.is_main;
    return {};
  }

  // Streams the entry through the buffer into its output file; the count written.
  Result<uint64_t, ExtractFailure> copy_entry(zip_file_t* reader, const CheckedEntry& entry) {
    std::error_code ec;
    fs::create_directories(entry.path.full.parent_path(), ec);
    if (ec) return unexpected(io_failure(ec));
    auto out = platform::File::open(entry.path.full, platform::File::CREATE_TRUNCATE | platform::File::NO_FOLLOW);
    if (!out) return unexpected(io_failure(out.error()));

    // The listed file is hashed on its way to the disk: no second read of it.
    std::optional<Sha256> hash;
    if (entry.is_main && job_.sha256) hash.emplace();
    uint64_t written = 0;
    for (;;) {
      if (stopped()) return unexpected(cancelled());
      // Never more than one byte past the recorded size is asked for: the reader does not stop at
      // that size by itself, and an entry that goes on beyond it is refused without writing it.
      const uint64_t left = entry.recorded_size - written;
      const std::size_t ask = left < buffer_.size() ? static_cast<std::size_t>(left) + 1 : buffer_.size();
      // The reader checks the data against the entry's CRC-32 and fails the last read otherwise.
      const zip_int64_t n = zip_fread(reader, buffer_.data(), ask);
      if (n < 0) return unexpected(file_failure(io_message(zip_file_strerror(reader))));
      if (n == 0) break;
      const auto chunk = static_cast<std::size_t>(n);
      if (chunk > left) {
        return unexpected(file_failure(
            fmt::format(SHORT_ENTRY_TEXT, entry.name, saturating_sum(written, chunk), entry.recorded_size)));
      }
      if (auto w = out->write_all(buffer_.data(), chunk); !w) return unexpected(io_failure(w.error()));
      if (hash) hash->add(buffer_.data(), chunk);
      written += chunk;
      if (entry.is_main) {
        job_.extracted.fetch_add(static_cast<int64_t>(chunk));
        counters_.extracted_bytes.fetch_add(chunk);
      }
    }
    // On disk before the commit renames it into place, or a power cut could leave the listed name
    // over missing data. Synced here, by each worker in parallel, not in one pass at the commit.
    if (auto synced = out->sync(platform::SyncKind::Ordered); !synced) return unexpected(io_failure(synced.error()));
    if (auto closed = out->close(); !closed) return unexpected(io_failure(closed.error()));
    // A digest the library could not make matches nothing, so the file is refused.
    if (hash) main_digest_ = hash->finish();
    return written;
  }

  DownloadJob& job_;
  ProgressCounters& counters_;
  std::stop_token stop_;
  std::string_view executable_name_;
  const bool require_listed_entries_;
  const uint64_t companion_limit_;
  std::optional<Sha256Digest> main_digest_;  // of the main file last written
  uint64_t companion_bytes_ = 0;
  FinishedJob finished_;
  std::vector<char> buffer_;
  bool main_found_ = false;
};

}  // namespace

std::string marker_text(const std::vector<std::string>& files) {
  std::string text;
  for (const auto& f : files) {
    text += f;
    text += "\r\n";
  }
  return text;
}

Result<FinishedJob, ExtractFailure> extract_package(DownloadJob& job, ProgressCounters& counters, std::stop_token stop,
                                                    std::string_view executable_name, bool require_listed_entries) {
  return Extraction(job, counters, stop, executable_name, require_listed_entries).run();
}

Result<void, CommitError> commit_job(const FinishedJob& job, const fs::path& game_dir) {
  for (const auto& relative : job.files) {
    const fs::path source = job.job_dir / relative;
    const fs::path destination = game_dir / relative;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return unexpected(CommitError{relative, ec});
    std::error_code last_error;
    bool placed = false;
    for (int attempt = 1; attempt <= COMMIT_TRIES; ++attempt) {
      auto writable = make_writable(destination);
      if (writable) {
        fs::rename(source, destination, ec);
        if (!ec) {
          placed = true;
          break;
        }
        last_error = ec;
      } else {
        last_error = writable.error();
      }
      if (attempt < COMMIT_TRIES) std::this_thread::sleep_for(COMMIT_RETRY_PAUSE);
    }
    if (!placed) return unexpected(CommitError{relative, last_error});
  }
  remove_dir_all_retrying(job.job_dir);
  return {};
}

}  // namespace launcher
