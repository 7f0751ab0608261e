#include "updater/extract.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "common/text.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/file_times.h"
#include "updater/follow_unpack.h"
#include "updater/own_files.h"
#include "updater/relative_path.h"
#include "updater/staging.h"
#include "updater/zip_dos_times.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 262144;
// Compressed bytes are read in pieces of this size, so a package costs a few reads, not thousands.
constexpr std::size_t INPUT_BUFFER_SIZE = 262144;
// A grouped file at least this large has its write-back started when it is closed.
constexpr uint64_t EARLY_WRITEBACK_SIZE = 1 << 20;
constexpr uint16_t METHOD_STORED = 0;
constexpr uint16_t METHOD_DEFLATED = 8;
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
  // Usually nothing is there: one call then, instead of a look for leftovers and a walk up the parents.
  if (::mkdir(job_dir.c_str(), 0777) == 0) return {};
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

// A package held in memory as an archive; the bytes must outlive it.
Result<Archive, ExtractFailure> open_held_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_OK);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  const int code = error.zip_err;
  zip_error_fini(&error);
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);  // still ours when the open failed
    return unexpected(file_failure(archive_error_text(code), true));
  }
  return Archive(archive);
}

// An entry that is to be written: its checks against the job passed.
struct CheckedEntry {
  zip_uint64_t index = 0;
  std::string name;  // as the archive stores it
  ResolvedPath path;
  bool is_main = false;
  uint64_t recorded_size = 0;
  uint16_t method = METHOD_STORED;
  std::optional<uint32_t> recorded_crc;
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
  entry.path.full = staged_file_path(job.job_dir, entry.path.relative);
  entry.is_main = ascii_iequals(entry.path.relative, job.relative_path);
  if (entry.is_main && job.crc32 && (st.valid & ZIP_STAT_CRC) != 0 && st.crc != *job.crc32) {
    return unexpected(file_failure(fmt::format(CRC_MISMATCH_TEXT, job.name)));
  }
  entry.recorded_size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  if ((st.valid & ZIP_STAT_CRC) != 0) entry.recorded_crc = st.crc;
  if ((st.valid & ZIP_STAT_COMP_METHOD) != 0) entry.method = st.comp_method;
  // The compressed bytes are inflated here, not by the reader: anything but stored and deflated
  // data, and any encryption, is refused as the reader would refuse it.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
    return unexpected(file_failure(archive_error_text(ZIP_ER_ENCRNOTSUPP)));
  }
  if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATED) {
    return unexpected(file_failure(archive_error_text(ZIP_ER_COMPNOTSUPP)));
  }
  if (entry.is_main) {
    // Written under the listed spelling, so a case-sensitive file system finds it where it is listed.
    entry.path = ResolvedPath{job.relative_path, staged_file_path(job.job_dir, job.relative_path)};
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

// Durable with its folder entry (write_file_atomically syncs both), and written only after every
// file it names was synced: a later run commits what a marker names without looking at the data.
Result<void, std::error_code> write_marker(const fs::path& job_dir, const std::vector<std::string>& files) {
  return platform::write_file_atomically(job_dir / COMPLETE_MARKER_NAME, marker_text(files));
}

// Whether the archive holds exactly one entry that is not a folder: its file is then staged in the
// shard, with no job folder.
bool holds_one_file(zip_t* archive, zip_int64_t count) {
  zip_int64_t files = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    if (name == nullptr) return false;
    const std::string_view text(name);
    if (!text.empty() && (text.back() == '/' || text.back() == '\\')) continue;
    if (++files > 1) return false;
  }
  return files == 1;
}

// A one-file package's file renamed to its sealed name: its marker.
Result<void, std::error_code> seal_in_shard(const fs::path& job_dir) {
  std::error_code ec;
  fs::rename(shard_file_of(job_dir), sealed_file_of(job_dir), ec);
  if (ec) return unexpected(ec);
  return {};
}

// A one-file package's marker when it seals itself: the file is synced already, the rename is made
// durable with the shard's folder sync, as a job folder's marker is.
Result<void, std::error_code> seal_own_shard_file(const fs::path& job_dir) {
  if (auto sealed = seal_in_shard(job_dir); !sealed) return sealed;
  return platform::sync_folder(sealed_file_of(job_dir).parent_path());
}

// The buffers of one thread's extractions, made once and kept for its next packages: a fresh pair per
// package would cost more than inflating a small one.
struct CopyBuffers {
  std::unique_ptr<uint8_t[]> output;  // one output chunk at a time
  std::unique_ptr<uint8_t[]> input;   // compressed bytes, for deflated entries
  std::unique_ptr<inflate_state> inflater;
};
CopyBuffers& thread_buffers() {
  thread_local CopyBuffers buffers;
  return buffers;
}

// One pass over a package. Every stop check of the extraction goes through stopped().
class Extraction {
 public:
  Extraction(DownloadJob& job, ProgressCounters& counters, std::stop_token stop, std::string_view executable_name,
             bool require_listed_entries, Sealing sealing, FollowedEntry* followed, std::string_view held)
      : job_(job),
        counters_(counters),
        stop_(std::move(stop)),
        executable_name_(executable_name),
        require_listed_entries_(require_listed_entries),
        sealing_(sealing),
        companion_limit_(static_cast<uint64_t>(std::max<int64_t>(job.file_size, 0)) + COMPANION_ALLOWANCE),
        finished_{&job, {}, std::nullopt},
        followed_(followed),
        held_(held) {}

  Result<FinishedJob, ExtractFailure> run() {
    if (stopped()) return unexpected(cancelled());
    if (require_listed_entries_ && !job_.sha256) {
      return unexpected(file_failure(fmt::format(SHA256_MISSING_TEXT, job_.name)));
    }
    auto archive = held_.empty() ? open_archive(job_.part_path) : open_held_archive(held_);
    if (!archive) return unexpected(std::move(archive).error());
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    in_shard_ = holds_one_file(archive->get(), count);
    job_.staged_in_shard = in_shard_;
    if (!in_shard_) {
      if (auto made = make_fresh_job_folder(job_.job_dir); !made) return unexpected(std::move(made).error());
    }
    if (!buffers_.output) buffers_.output = std::make_unique_for_overwrite<uint8_t[]>(COPY_BUFFER_SIZE);

    for (zip_int64_t index = 0; index < count; ++index) {
      if (stopped()) return unexpected(cancelled());
      auto done = extract_entry(archive->get(), static_cast<zip_uint64_t>(index));
      if (!done) return unexpected(std::move(done).error());
    }

    if (!main_found_) return unexpected(file_failure(fmt::format(MAIN_MISSING_TEXT, job_.name)));
    if (sealing_ == Sealing::Grouped) return std::move(finished_);
    if (auto marked = in_shard_ ? seal_own_shard_file(job_.job_dir) : write_marker(job_.job_dir, finished_.files);
        !marked) {
      return unexpected(io_failure(marked.error()));
    }
    archive->reset();
    if (held_.empty()) remove_file_retrying(job_.part_path);
    return std::move(finished_);
  }

 private:
  bool stopped() const { return stop_.stop_requested(); }

  std::optional<std::vector<CentralEntry>> central_directory() const {
    return held_.empty() ? read_central_directory(job_.part_path) : read_central_directory(held_);
  }

  Result<void, ExtractFailure> extract_entry(zip_t* archive, zip_uint64_t index) {
    Entry reader(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
    if (!reader) return unexpected(file_failure(zip_strerror(archive)));
    auto checked = check_entry(archive, index, job_, executable_name_);
    if (!checked) return unexpected(std::move(checked).error());
    if (!*checked) return {};  // a folder entry
    if (in_shard_) (*checked)->path.full = shard_file_of(job_.job_dir);
    const CheckedEntry& entry = **checked;
    if (require_listed_entries_ && !entry.is_main) {
      return unexpected(file_failure(fmt::format(UNLISTED_ENTRY_TEXT, job_.name, entry.name)));
    }
    // The one file of a package staged in its shard can only be the listed one.
    if (in_shard_ && !entry.is_main) return unexpected(file_failure(fmt::format(MAIN_MISSING_TEXT, job_.name)));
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

    auto adopted = adopt_followed(archive, entry);
    if (!adopted) return unexpected(std::move(adopted).error());
    auto written = *adopted ? Result<uint64_t, ExtractFailure>(**adopted) : copy_entry(reader.get(), entry);
    if (!written) return unexpected(std::move(written).error());
    if (auto r = check_written(entry, *written, job_); !r) return r;
    if (entry.is_main && job_.sha256 && main_digest_ != *job_.sha256) {
      return unexpected(file_failure(fmt::format(SHA256_MISMATCH_TEXT, job_.name)));
    }
    if (auto r = stamp_modification_time(archive, entry); !r) return r;

    // An archive naming one path twice leaves the later copy; it is committed once.
    auto& files = finished_.files;
    if (std::find(files.begin(), files.end(), entry.path.relative) == files.end()) files.push_back(entry.path.relative);
    main_found_ = main_found_ || entry.is_main;
    return {};
  }

  // The followed output as the main file's extraction, when it is the entry the central directory
  // describes: at offset 0, with the same name, method, sizes and CRC-32. Its bytes are counted
  // already. Nothing (and the output discarded) when they disagree; the entry is then copied.
  Result<std::optional<uint64_t>, ExtractFailure> adopt_followed(zip_t* archive, const CheckedEntry& entry) {
    if (followed_ == nullptr || followed_->settled || !entry.is_main) return std::optional<uint64_t>();
    const FollowedEntry& f = *followed_;
    zip_stat_t st;
    zip_stat_init(&st);
    bool agrees = zip_stat_index(archive, entry.index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_SIZE) != 0 &&
                  entry.method == f.method && entry.recorded_size == f.size && entry.recorded_crc == f.crc &&
                  f.compressed_used <= st.comp_size && (f.method != METHOD_STORED || f.compressed_used == st.comp_size);
    if (agrees) {
      if (!central_) central_ = central_directory();
      const auto& central = *central_;
      const char* raw = zip_get_name(archive, entry.index, ZIP_FL_ENC_RAW);
      agrees = central && entry.index < central->size() && raw != nullptr && (*central)[entry.index].raw_name == raw &&
               raw == f.raw_name && (*central)[entry.index].local_offset == 0;
    }
    if (!agrees) {
      discard_followed(*followed_, job_, counters_);
      return std::optional<uint64_t>();
    }
    if (auto made = make_parent_folder(entry.path.full.parent_path()); !made)
      return unexpected(std::move(made).error());
    std::error_code ec;
    fs::rename(f.staged, entry.path.full, ec);
    if (ec) return unexpected(io_failure(ec));
    if (sealing_ == Sealing::Own) {
      auto adopted = platform::File::open(entry.path.full, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
      if (!adopted) return unexpected(io_failure(adopted.error()));
      if (auto synced = adopted->sync(platform::SyncKind::Ordered); !synced)
        return unexpected(io_failure(synced.error()));
    }
    followed_->settled = true;
    main_digest_ = f.sha256;
    return std::optional<uint64_t>(f.size);
  }

  // The listed time for the main file when there is one, otherwise the archive's own date-time.
  Result<void, ExtractFailure> stamp_modification_time(zip_t* archive, const CheckedEntry& entry) {
    std::optional<int64_t> mtime;
    if (entry.is_main && job_.last_modified > 0) {
      mtime = job_.last_modified;
    } else {
      // Read once per package, and only when an entry needs it: most packages hold just the listed
      // file with its listed time.
      if (!central_) central_ = central_directory();
      const auto& central = *central_;
      if (central && entry.index < central->size()) {
        // The stored DOS fields are matched to the reader's entries by position and raw name.
        const CentralEntry& stored = (*central)[entry.index];
        const char* raw = zip_get_name(archive, entry.index, ZIP_FL_ENC_RAW);
        if (stored.modified && raw != nullptr && stored.raw_name == raw) mtime = dos_time_to_unix(*stored.modified);
      }
    }
    if (!mtime) return {};
    auto set = platform::set_modification_time(entry.path.full, *mtime);
    if (!set) return unexpected(io_failure(set.error()));
    return {};
  }

  // Streams the entry into its output file; the count written. The reader hands over the stored
  // bytes as they are; inflating and the CRC-32 check happen here, chunk by chunk.
  Result<uint64_t, ExtractFailure> copy_entry(zip_file_t* reader, const CheckedEntry& entry) {
    if (auto made = make_parent_folder(entry.path.full.parent_path()); !made)
      return unexpected(std::move(made).error());
    auto out = platform::File::open(entry.path.full, platform::File::CREATE_TRUNCATE | platform::File::NO_FOLLOW);
    if (!out) return unexpected(io_failure(out.error()));

    // The listed file is hashed on its way to the disk: no second read of it.
    std::optional<Sha256> hash;
    if (entry.is_main && job_.sha256) hash.emplace();
    OutputChunks output{entry, *out, hash ? &*hash : nullptr};
    auto copied = entry.method == METHOD_DEFLATED ? inflate_entry(reader, output) : copy_stored_entry(reader, output);
    if (!copied) return unexpected(std::move(copied).error());
    if (entry.recorded_crc && output.crc != *entry.recorded_crc) {
      return unexpected(file_failure(archive_error_text(ZIP_ER_CRC)));
    }
    // On disk before the commit renames it into place, or a power cut could leave the listed name
    // over missing data: synced here, or (grouped) by the batch's sync of each file. A larger file's
    // write-back is started now, so that sync finds little left; a small file's is started by the
    // group's own thread once the job is added: here it only queued the unpacking thread behind the
    // disk's write-back throttle.
    auto synced = sealing_ == Sealing::Own                 ? out->sync(platform::SyncKind::Ordered)
                  : output.written >= EARLY_WRITEBACK_SIZE ? out->start_writeback()
                                                           : Result<void, std::error_code>();
    if (!synced) return unexpected(io_failure(synced.error()));
    if (auto closed = out->close(); !closed) return unexpected(io_failure(closed.error()));
    // A digest the library could not make matches nothing, so the file is refused.
    if (hash) main_digest_ = hash->finish();
    return output.written;
  }

  // The one place every output byte goes through: the size rule, the CRC-32, the write and the
  // progress count.
  struct OutputChunks {
    const CheckedEntry& entry;
    platform::File& file;
    Sha256* hash;  // the listed file's digest, when the list gives one
    platform::WriteBehind behind{};
    uint64_t written = 0;
    uint32_t crc = 0;
  };
  Result<void, ExtractFailure> write_chunk(OutputChunks& output, const uint8_t* data, std::size_t size) {
    // Callers never ask for more than one byte past the recorded size; an entry that goes on beyond
    // it is refused without writing that chunk.
    const uint64_t left = output.entry.recorded_size - output.written;
    if (size > left) {
      return unexpected(file_failure(fmt::format(SHORT_ENTRY_TEXT, output.entry.name,
                                                 saturating_sum(output.written, size), output.entry.recorded_size)));
    }
    output.crc = crc32_gzip_refl(output.crc, data, size);
    if (auto w = output.file.write_all(data, size); !w) return unexpected(io_failure(w.error()));
    if (auto b = output.behind.wrote(output.file, size); !b) return unexpected(io_failure(b.error()));
    if (output.hash != nullptr) output.hash->add(data, size);
    output.written += size;
    if (output.entry.is_main) {
      job_.extracted.fetch_add(static_cast<int64_t>(size));
      counters_.extracted_bytes.fetch_add(size);
    }
    return {};
  }

  // How much output to take next: the buffer, or one byte past what the entry may still yield.
  std::size_t next_output_size(const OutputChunks& output) const {
    const uint64_t left = output.entry.recorded_size - output.written;
    return left < COPY_BUFFER_SIZE ? static_cast<std::size_t>(left) + 1 : COPY_BUFFER_SIZE;
  }

  Result<void, ExtractFailure> copy_stored_entry(zip_file_t* reader, OutputChunks& output) {
    for (;;) {
      if (stopped()) return unexpected(cancelled());
      uint8_t* chunk = buffers_.output.get();
      const zip_int64_t n = zip_fread(reader, chunk, next_output_size(output));
      if (n < 0) return unexpected(file_failure(io_message(zip_file_strerror(reader))));
      if (n == 0) return {};
      if (auto w = write_chunk(output, chunk, static_cast<std::size_t>(n)); !w) return w;
    }
  }

  Result<void, ExtractFailure> inflate_entry(zip_file_t* reader, OutputChunks& output) {
    if (!buffers_.inflater) buffers_.inflater = std::make_unique_for_overwrite<inflate_state>();
    if (!buffers_.input) buffers_.input = std::make_unique_for_overwrite<uint8_t[]>(INPUT_BUFFER_SIZE);
    inflate_state& state = *buffers_.inflater;
    uint8_t* const input = buffers_.input.get();
    uint8_t* const chunk = buffers_.output.get();
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;  // raw deflate; the CRC-32 is taken in write_chunk
    bool input_ended = false;
    for (;;) {
      if (stopped()) return unexpected(cancelled());
      if (state.avail_in == 0 && !input_ended) {
        const zip_int64_t n = zip_fread(reader, input, INPUT_BUFFER_SIZE);
        if (n < 0) return unexpected(file_failure(io_message(zip_file_strerror(reader))));
        input_ended = n == 0;
        state.next_in = input;
        state.avail_in = static_cast<uint32_t>(n);
      }
      const std::size_t room = next_output_size(output);
      state.next_out = chunk;
      state.avail_out = static_cast<uint32_t>(room);
      const uint32_t before_in = state.avail_in;
      const int status = isal_inflate(&state);
      if (status < 0) return unexpected(file_failure(archive_error_text(ZIP_ER_COMPRESSED_DATA)));
      const std::size_t produced = room - state.avail_out;
      if (produced > 0) {
        if (auto w = write_chunk(output, chunk, produced); !w) return w;
      }
      if (state.block_state == ISAL_BLOCK_FINISH) return {};
      // The compressed bytes ran out before the deflate stream ended: the entry is cut short.
      if (produced == 0 && state.avail_in == before_in && (input_ended || state.avail_in > 0)) {
        return unexpected(file_failure(archive_error_text(input_ended ? ZIP_ER_EOF : ZIP_ER_COMPRESSED_DATA)));
      }
    }
  }

  // One package usually puts its files into one folder: it is created once, not per entry.
  Result<void, ExtractFailure> make_parent_folder(const fs::path& folder) {
    if (in_shard_ || folder == job_.job_dir || folder == last_folder_) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unexpected(io_failure(ec));
    last_folder_ = folder;
    return {};
  }

  DownloadJob& job_;
  ProgressCounters& counters_;
  std::stop_token stop_;
  std::string_view executable_name_;
  const bool require_listed_entries_;
  const Sealing sealing_;
  const uint64_t companion_limit_;
  std::optional<Sha256Digest> main_digest_;  // of the main file last written
  uint64_t companion_bytes_ = 0;
  FinishedJob finished_;
  CopyBuffers& buffers_ = thread_buffers();
  fs::path last_folder_;                                             // the last entry folder created
  std::optional<std::optional<std::vector<CentralEntry>>> central_;  // read on first need
  FollowedEntry* followed_;  // the listed file as inflated during the download, if any
  std::string_view held_;    // the package itself when it was downloaded into memory
  bool main_found_ = false;
  bool in_shard_ = false;  // the package holds one file, staged in the shard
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
                                                    std::string_view executable_name, bool require_listed_entries,
                                                    Sealing sealing, FollowedEntry* followed, std::string_view held) {
  return Extraction(job, counters, stop, executable_name, require_listed_entries, sealing, followed, held).run();
}

std::optional<fs::path> unsealed_file_of(const FinishedJob& job, std::string_view relative) {
  if (!job.in_shard()) return find_staged_file(job.job_dir().path(), relative);
  fs::path file = shard_file_of(job.job_dir().path());
  if (!platform::is_plain_file(file)) return std::nullopt;
  return file;
}

Result<void, std::error_code> seal_shard_file(const FinishedJob& job) { return seal_in_shard(job.job_dir().path()); }

void remove_emptied_job_folder(const EmptiedJobFolder& folder) {
  if (folder.job_dir.empty()) return;  // staged in its shard: nothing left
  std::vector<std::string> folders;
  for (const auto& relative : folder.nested) {
    for (fs::path p = fs::path(relative).parent_path(); !p.empty(); p = p.parent_path()) folders.push_back(p.string());
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // A few calls by name instead of a walk of every folder.
  ::unlink((folder.job_dir / COMPLETE_MARKER_NAME).c_str());
  for (const auto& nested : folders) ::rmdir((folder.job_dir / nested).c_str());
  if (::rmdir(folder.job_dir.path().c_str()) != 0) remove_dir_all_retrying(folder.job_dir);
}

namespace {

// The listed time on an installed file whose content is already the listed one; the file itself,
// never a link at its place.
Result<void, std::error_code> set_installed_time(const fs::path& path, int64_t unix_seconds) {
  auto file = platform::File::open(path, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
  if (!file) return unexpected(file.error());
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unix_seconds);
  times[1].tv_nsec = 0;
  if (::futimens(file->descriptor(), times) != 0) return unexpected(std::error_code(errno, std::generic_category()));
  return file->close();
}

// A file that takes a new name in the game folder is linked there and its staged name removed:
// a rename between two folders holds the file system's one lock for such renames, so the commit's
// threads would take turns, while a link and a removal only lock their own folders. False when the
// name is taken (an update: the rename replaces the installed file in one step), the staged file is
// not there, or the file system has no links; the rename is then the way. Should the staged name
// stay, the clean-up after the commit removes it: only the name, the file is the installed one.
bool link_into_place(const fs::path& source, const fs::path& destination) {
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), 0) != 0) return false;
  (void)::unlink(source.c_str());
  return true;
}

}  // namespace

Result<EmptiedJobFolder, CommitError> place_job_files(const FinishedJob& job, const fs::path& game_dir) {
  const bool in_shard = job.in_shard();
  EmptiedJobFolder emptied{in_shard ? PathText() : job.job_dir(), {}};
  std::vector<std::string>& nested = emptied.nested;
  for (const auto& relative : job.files) {
    // A job staged in its shard has one file, under its sealed name.
    const fs::path nested_source = in_shard ? sealed_file_of(job.job_dir().path()) : job.job_dir() / relative;
    fs::path source = in_shard ? nested_source : staged_file_path(job.job_dir(), relative);
    // A name too long for one level was extracted nested.
    if (!in_shard && source == nested_source && relative.find('/') != std::string::npos) nested.push_back(relative);
    const fs::path destination = game_dir / relative;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return unexpected(CommitError{relative, ec});
    std::error_code last_error;
    bool placed = false;
    for (int attempt = 1; attempt <= COMMIT_TRIES; ++attempt) {
      if (link_into_place(source, destination)) {
        placed = true;
        break;
      }
      auto writable = make_writable(destination);
      if (writable) {
        fs::rename(source, destination, ec);
        if (ec == std::errc::no_such_file_or_directory && source != nested_source) {
          // A job folder of an earlier version, or a delta assembly: the file is nested.
          source = nested_source;
          nested.push_back(relative);
          if (link_into_place(source, destination)) {
            ec.clear();
          } else {
            fs::rename(source, destination, ec);
          }
        }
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
  if (job.retimed) {
    if (auto set = set_installed_time(game_dir / job.retimed->file, job.retimed->modified); !set) {
      return unexpected(CommitError{job.retimed->file, set.error()});
    }
  }
  return emptied;
}

Result<void, CommitError> commit_job(const FinishedJob& job, const fs::path& game_dir) {
  auto placed = place_job_files(job, game_dir);
  if (!placed) return unexpected(std::move(placed).error());
  remove_emptied_job_folder(*placed);
  return {};
}

}  // namespace launcher
