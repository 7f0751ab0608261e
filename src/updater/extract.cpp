#include "updater/extract.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "common/text.h"
#include "platform/file_times.h"
#include "updater/relative_path.h"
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

std::error_code last_errno() { return {errno, std::generic_category()}; }

ExtractFailure file_failure(std::string message, bool unreadable = false) {
  return ExtractFailure{FileError{std::move(message)}, unreadable, !unreadable};
}
ExtractFailure io_failure(const std::error_code& ec, bool unreadable = false) {
  return ExtractFailure{file_error(ec), unreadable};
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

class OutputFile {
 public:
  explicit OutputFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  bool is_open() const { return fd_ >= 0; }
  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string archive_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The package as an archive; the fd belongs to the archive once it is open.
Result<Archive, ExtractFailure> open_archive(const fs::path& part_path) {
  const int fd = ::open(part_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(io_failure(last_errno(), true));
  int code = 0;
  zip_t* archive = zip_fdopen(fd, 0, &code);
  if (archive == nullptr) {
    ::close(fd);
    return unexpected(file_failure(archive_error_text(code), true));
  }
  return Archive(archive);
}

Result<void, std::error_code> write_marker(const fs::path& job_dir, const std::vector<std::string>& files) {
  const fs::path marker = job_dir / COMPLETE_MARKER_NAME;
  const fs::path temporary = job_dir / (std::string(COMPLETE_MARKER_NAME) + ".tmp");
  OutputFile out(temporary);
  if (!out.is_open()) return unexpected(last_errno());
  const std::string text = marker_text(files);
  if (!out.write_all(text.data(), text.size())) return unexpected(last_errno());
  if (!out.close()) return unexpected(last_errno());
  std::error_code ec;
  fs::rename(temporary, marker, ec);
  if (ec) return unexpected(ec);
  return {};
}

}  // namespace

std::string marker_text(const std::vector<std::string>& files) {
  std::string text;
  for (const auto& f : files) {
    text += f;
    text += "\r\n";
  }
  return text;
}

Result<FinishedJob, ExtractFailure> extract_package(DownloadJob& job, ProgressCounters& counters,
                                                    std::stop_token stop) {
  if (stop.stop_requested()) return unexpected(ExtractFailure{Cancelled{}});

  remove_dir_all_retrying(job.job_dir);
  std::error_code ec;
  fs::create_directories(job.job_dir, ec);
  if (ec) return unexpected(io_failure(ec, true));

  auto archive = open_archive(job.part_path);
  if (!archive) return unexpected(std::move(archive).error());
  zip_t* za = archive->get();

  // The stored DOS fields, matched to the reader's entries by position and raw name.
  const auto central = read_central_directory(job.part_path);

  std::vector<char> buffer(COPY_BUFFER_SIZE);
  FinishedJob finished{job.name, {}, job.job_dir};
  bool main_found = false;

  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    if (stop.stop_requested()) return unexpected(ExtractFailure{Cancelled{}});
    const auto i = static_cast<zip_uint64_t>(index);

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) return unexpected(file_failure(zip_strerror(za)));
    Entry entry(zip_fopen_index(za, i, 0));
    if (!entry) return unexpected(file_failure(zip_strerror(za)));

    const std::string entry_name = (st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr ? st.name : "";
    if (!entry_name.empty() && (entry_name.back() == '/' || entry_name.back() == '\\')) continue;

    auto resolved = resolve_relative_path(job.job_dir, entry_name);
    if (!resolved) return unexpected(file_failure(fmt::format(BAD_ENTRY_PATH_TEXT, entry_name)));
    const bool is_main = ascii_iequals(resolved->relative, job.relative_path);

    if (is_main && job.crc32 && (st.valid & ZIP_STAT_CRC) != 0 && st.crc != *job.crc32) {
      return unexpected(file_failure(fmt::format(CRC_MISMATCH_TEXT, job.name)));
    }

    fs::create_directories(resolved->full.parent_path(), ec);
    if (ec) return unexpected(io_failure(ec));
    OutputFile out(resolved->full);
    if (!out.is_open()) return unexpected(io_failure(last_errno()));

    uint64_t written = 0;
    for (;;) {
      if (stop.stop_requested()) return unexpected(ExtractFailure{Cancelled{}});
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) return unexpected(file_failure(io_message(zip_file_strerror(entry.get()))));
      if (n == 0) break;
      const auto chunk = static_cast<std::size_t>(n);
      if (!out.write_all(buffer.data(), chunk)) return unexpected(io_failure(last_errno()));
      written += chunk;
      if (is_main) {
        job.extracted.fetch_add(static_cast<int64_t>(chunk));
        counters.extracted_bytes.fetch_add(chunk);
      }
    }
    if (!out.close()) return unexpected(io_failure(last_errno()));

    const uint64_t recorded = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    if (written != recorded) {
      return unexpected(file_failure(fmt::format(SHORT_ENTRY_TEXT, entry_name, written, recorded)));
    }
    if (is_main && static_cast<int64_t>(recorded) != job.file_size) {
      return unexpected(file_failure(fmt::format(SIZE_MISMATCH_TEXT, job.name, written, job.file_size)));
    }

    std::optional<int64_t> mtime;
    if (is_main && job.last_modified > 0) {
      mtime = job.last_modified;
    } else if (central && i < central->size()) {
      const CentralEntry& stored = (*central)[i];
      const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
      if (stored.modified && raw != nullptr && stored.raw_name == raw) mtime = dos_time_to_unix(*stored.modified);
    }
    if (mtime) {
      auto set = platform::set_modification_time(resolved->full, *mtime);
      if (!set) return unexpected(io_failure(set.error()));
    }

    // An archive naming one path twice leaves the later copy; it is committed once.
    if (std::find(finished.files.begin(), finished.files.end(), resolved->relative) == finished.files.end()) {
      finished.files.push_back(resolved->relative);
    }
    main_found = main_found || is_main;
  }

  if (!main_found) return unexpected(file_failure(fmt::format(MAIN_MISSING_TEXT, job.name)));
  if (auto marked = write_marker(job.job_dir, finished.files); !marked) return unexpected(io_failure(marked.error()));
  archive.value().reset();
  remove_file_retrying(job.part_path);
  return finished;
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
