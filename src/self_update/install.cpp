#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <memory>
#include <system_error>

#include "common/build_settings.h"
#include "common/text.h"
#include "crypto/sha256.h"
#include "net/api_headers.h"
#include "platform/file.h"
#include "self_update/announcement.h"
#include "self_update/failed_versions.h"
#include "self_update/self_update.h"
#include "self_update/signature.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

using platform::File;

constexpr std::string_view PACKAGE_ENTRY = "client";
constexpr std::size_t ENTRY_COPY_CHUNK = 8192;
constexpr std::string_view CHECK_MISMATCH = "indirilen başlatıcı beklenen imzayla uyuşmuyor";
constexpr std::string_view ZIP_OPEN_FAILED = "zip açılamadı: {}";
constexpr std::string_view ENTRY_MISSING = "güncelleme paketinde {} yok";
constexpr std::string_view NO_EXECUTABLE_DIR = "çalışan exe dizini bulunamadı";
constexpr std::string_view SIZE_MISMATCH = "başlatıcı boyutu uyuşmuyor ({}/{})";
constexpr std::string_view BACKUP_FAILED = "çalışan sürüm kenara alınamadı: {}";
constexpr std::string_view SWAP_FAILED = "yeni sürüm yerine konamadı: {}";
constexpr std::string_view DOWNLOADING_HISTORY = "Uygulama indiriliyor...";
constexpr std::string_view FAILED_HISTORY = "Uygulama güncellemesi başarısız, mevcut sürümle devam ediliyor: {}";
constexpr std::string_view FAILED_LOG_LINE = "[SELF_UPDATE_DOWNLOAD] {}";
constexpr std::string_view PACKAGE_TOO_LARGE = "güncelleme paketi beklenenden büyük ({} bayttan fazla)";
constexpr std::string_view SAME_AS_RUNNING = "indirilen başlatıcı çalışan sürümün aynısı";
constexpr std::string_view SIZE_REQUIRED = "başlatıcı boyutu bildirilmemiş";

// No launcher comes near this; an announced size above it is refused before anything is fetched.
constexpr uint64_t LAUNCHER_MAX_BYTES = uint64_t{512} * 1024 * 1024;
constexpr std::size_t OWN_READ_CHUNK = 64 * 1024;

// The package holds the launcher (deflated, or stored when that is smaller) and a few headers; a
// body beyond this is not the package that was announced.
uint64_t package_limit(uint64_t announced_size) {
  const uint64_t entry = announced_size >= 1 ? announced_size : LAUNCHER_MAX_BYTES;
  return entry + entry / 64 + 64 * 1024;
}

struct OwnFacts {
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

// Size and CRC-32 of the running launcher, read in chunks.
std::optional<OwnFacts> own_facts(const fs::path& executable_path) {
  auto file = File::open(executable_path, File::READ_ONLY);
  if (!file) return std::nullopt;
  OwnFacts facts;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::string buffer(OWN_READ_CHUNK, '\0');
  while (true) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(*n));
    facts.size += *n;
  }
  facts.crc32 = static_cast<uint32_t>(crc);
  return facts;
}

bool same_as_running(const std::optional<OwnFacts>& own, uint64_t size, uint32_t crc) {
  return own && own->size == size && own->crc32 == crc;
}

using Step = Result<void, std::string>;

std::string full_text(int os_code) { return IoError::from_os_code(os_code).text; }
std::string full_text(const std::error_code& error) { return full_text(error.value()); }

Result<File, std::string> create_output(const fs::path& path, mode_t mode = 0644) {
  auto file = File::open(path, File::CREATE_TRUNCATE, mode);
  if (!file) return unexpected(full_text(file.error()));
  return std::move(*file);
}

Step write_chunk(File& file, std::string_view bytes) {
  if (auto written = file.write_all(bytes); !written) return unexpected(full_text(written.error()));
  return {};
}

Step close_output(File& file) {
  if (auto closed = file.close(); !closed) return unexpected(full_text(closed.error()));
  return {};
}

struct Paths {
  fs::path update_dir;
  fs::path self_dir;
  fs::path package;
  fs::path new_executable;
  fs::path backup_dir;
};

Step download_package_file(HttpClient& client, const LauncherUpdateInfo& info, const fs::path& package,
                           SelfUpdateReporter& reporter) {
  auto created = create_output(package);
  if (!created) return unexpected(created.error());
  File& file = *created;

  HttpRequest request;
  request.url = info.url;
  request.headers = {{"User-Agent", api_identification(ApiIdentity::LauncherUpdate)}};
  const uint64_t limit = package_limit(info.size);
  uint64_t expected = 0;
  uint64_t received = 0;
  std::optional<std::string> write_error;
  BodySink sink;
  sink.on_response = [&](const HttpResponse& response) {
    if (auto length = response.header("Content-Length")) expected = parse_size_text(*length);
    if (expected > limit) {
      write_error = fmt::format(PACKAGE_TOO_LARGE, limit);
      return false;
    }
    return true;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > limit - received) {
      write_error = fmt::format(PACKAGE_TOO_LARGE, limit);
      return false;
    }
    if (auto written = write_chunk(file, chunk); !written) {
      write_error = written.error();
      return false;
    }
    received += chunk.size();
    if (expected != 0) {
      reporter.set_progress(
          static_cast<float>(std::min(static_cast<double>(received) / static_cast<double>(expected), 1.0)));
    }
    return true;
  };
  auto result = client.get(request, sink);
  if (!result) return unexpected(fmt::format("indirme: {}", result.error().text()));
  if (write_error) return unexpected(*write_error);
  if (result->end == BodyEnd::Failed) {
    return unexpected(result->read_error ? result->read_error->text : std::string("read error"));
  }
  return close_output(file);
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct Extracted {
  uint64_t written = 0;
  uint32_t crc32 = 0;
  std::string sha256_hex;  // when asked for
};

// Takes the launcher entry out of the package into `target`, never more than `cap` bytes of it,
// hashing it on the way when `hash` is set. Refuses an entry that is the running launcher itself.
Result<Extracted, std::string> extract_launcher(const LauncherUpdateInfo& info, const fs::path& package,
                                                const fs::path& target, uint64_t cap, bool hash,
                                                const std::optional<OwnFacts>& own) {
  int open_error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(package.c_str(), ZIP_RDONLY, &open_error),
                                                         zip_discard);
  if (!archive) return unexpected(fmt::format(ZIP_OPEN_FAILED, zip_error_text(open_error)));

  const std::string missing = fmt::format(ENTRY_MISSING, PACKAGE_ENTRY);
  const zip_int64_t index = zip_name_locate(archive.get(), std::string(PACKAGE_ENTRY).c_str(), 0);
  if (index < 0) return unexpected(missing);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) return unexpected(missing);
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
  if (!entry) return unexpected(missing);

  const bool has_crc = (stat.valid & ZIP_STAT_CRC) != 0;
  const bool has_size = (stat.valid & ZIP_STAT_SIZE) != 0;
  if (info.crc32 && (!has_crc || stat.crc != *info.crc32)) return unexpected(std::string(CHECK_MISMATCH));
  if (has_size && info.size >= 1 && stat.size != info.size) {
    return unexpected(fmt::format(SIZE_MISMATCH, stat.size, info.size));
  }
  // Installing the running launcher again would restart into the same announcement for ever.
  if (has_crc && has_size && same_as_running(own, stat.size, stat.crc)) return unexpected(std::string(SAME_AS_RUNNING));

  auto created = create_output(target);
  if (!created) return unexpected(created.error());
  File& file = *created;
  Extracted out;
  // The launcher's bytes are hashed as they go by, so a signed update is never held in memory whole.
  Sha256 sha;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  char buffer[ENTRY_COPY_CHUNK];
  while (true) {
    // libzip checks the data against the recorded CRC-32 and fails the last read on a mismatch.
    const zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
    if (n < 0) return unexpected(std::string(zip_file_strerror(entry.get())));
    if (n == 0) break;
    // The recorded size may lie; the announced one bounds what reaches the disk.
    if (static_cast<uint64_t>(n) > cap - out.written) {
      return unexpected(fmt::format(SIZE_MISMATCH, out.written + static_cast<uint64_t>(n), info.size));
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (auto w = write_chunk(file, chunk); !w) return unexpected(w.error());
    if (hash) sha.add(chunk);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
    out.written += static_cast<uint64_t>(n);
  }
  out.crc32 = static_cast<uint32_t>(crc);
  if (hash) {
    // Empty when hashing failed: then no signature matches.
    const auto digest = sha.finish();
    if (digest) out.sha256_hex = to_hex(*digest);
  }
  // The new launcher is renamed over the running one later: its bytes must be on disk first.
  if (auto synced = file.sync(); !synced) return unexpected(full_text(synced.error()));
  if (auto closed = close_output(file); !closed) return unexpected(closed.error());
  return out;
}

// Every earlier backup goes before a new one is made, so "_old" holds one launcher at most.
void remove_earlier_backups(const fs::path& backup_dir) {
  std::error_code error;
  std::vector<fs::path> earlier;
  for (fs::directory_iterator it(backup_dir, error), end; !error && it != end; it.increment(error)) {
    if (platform::is_plain_file(it->path())) earlier.push_back(it->path());
  }
  for (const fs::path& file : earlier) fs::remove(file, error);
}

fs::path backup_path_for(const fs::path& backup_dir, const fs::path& executable_path) {
  std::string name = executable_path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "client.exe";
  return backup_dir / fmt::format("{}.{}", name, unix_millis_now());
}

Result<fs::path, std::string> install_steps(HttpClient& client, const LauncherUpdateInfo& info,
                                            const fs::path& executable_path, SelfUpdateReporter& reporter,
                                            std::string_view public_key_hex) {
  if (!executable_path.has_parent_path() || executable_path.parent_path() == executable_path) {
    return unexpected(std::string(NO_EXECUTABLE_DIR));
  }
  Paths p;
  p.update_dir = executable_path.parent_path() / "_update";
  p.self_dir = p.update_dir / "_self";
  p.package = p.self_dir / "client.zip";
  p.new_executable = p.self_dir / "client.exe.new";
  p.backup_dir = p.update_dir / "_old";

  std::error_code error;
  fs::remove_all(p.self_dir, error);
  if (fs::create_directories(p.self_dir, error); error) return unexpected(full_text(error));

  if (info.size > LAUNCHER_MAX_BYTES) return unexpected(fmt::format(PACKAGE_TOO_LARGE, LAUNCHER_MAX_BYTES));
  if (!public_key_hex.empty() && info.size == 0) return unexpected(std::string(SIZE_REQUIRED));
  const std::optional<OwnFacts> own = own_facts(executable_path);
  // An announcement of the running launcher itself is refused before anything is fetched.
  if (info.crc32 && same_as_running(own, info.size, *info.crc32)) return unexpected(std::string(SAME_AS_RUNNING));

  if (auto downloaded = download_package_file(client, info, p.package, reporter); !downloaded) {
    return unexpected(downloaded.error());
  }

  const bool signed_updates = !public_key_hex.empty();
  const uint64_t cap = info.size >= 1 ? info.size : LAUNCHER_MAX_BYTES;
  auto extracted = extract_launcher(info, p.package, p.new_executable, cap, signed_updates, own);
  if (!extracted) return unexpected(extracted.error());
  if (info.size >= 1 && extracted->written != info.size) {
    return unexpected(fmt::format(SIZE_MISMATCH, extracted->written, info.size));
  }
  if (same_as_running(own, extracted->written, extracted->crc32)) {
    return unexpected(std::string(SAME_AS_RUNNING));
  }
  // The launcher runs what it downloads, so a signing key in the build makes the signature a
  // must: it covers the announced version, the size and the bytes, and is checked before anything
  // is swapped.
  if (signed_updates) {
    const std::string statement = launcher_update_statement(info.version_text, info.size, extracted->sha256_hex);
    if (!info.signature || extracted->sha256_hex.empty() ||
        !launcher_update_signature_valid(statement, *info.signature, public_key_hex)) {
      return unexpected(std::string(CHECK_MISMATCH));
    }
  }

  fs::permissions(p.new_executable, fs::perms(0755), fs::perm_options::replace, error);
  if (error) return unexpected(full_text(error));
  fs::remove(p.package, error);
  if (fs::create_directories(p.backup_dir, error); error) return unexpected(full_text(error));
  remove_earlier_backups(p.backup_dir);
  const fs::path backup = backup_path_for(p.backup_dir, executable_path);

  // A read-only launcher gets its owner's write bit back so the backup can be removed later.
  struct stat mode;
  if (::stat(executable_path.c_str(), &mode) == 0 && (mode.st_mode & 0222) == 0) {
    (void)::chmod(executable_path.c_str(), (mode.st_mode & 07777) | S_IWUSR);
  }

  // The backup is a second name for the running launcher (a copy where links are not possible),
  // and the new launcher then replaces the old under its name in one rename: a launcher killed at
  // any moment of the swap leaves one of the two under that name, never none.
  if (::link(executable_path.c_str(), backup.c_str()) != 0) {
    fs::copy_file(executable_path, backup, fs::copy_options::overwrite_existing, error);
    if (error) return unexpected(fmt::format(BACKUP_FAILED, full_text(error)));
  }
  // The backup's name is on disk before the swap: it is what the restart falls back on.
  (void)platform::sync_folder(p.backup_dir, platform::SyncKind::Ordered);
  // The restart needs to know which version it starts, to remember it should the start fail.
  if (auto noted = note_pending_version(executable_path, info.version_text); !noted) {
    std::error_code ignored;
    fs::remove(backup, ignored);
    return unexpected(noted.error());
  }
  fs::rename(p.new_executable, executable_path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(backup, ignored);
    clear_pending_version(executable_path);
    return unexpected(fmt::format(SWAP_FAILED, full_text(error)));
  }
  // The swap itself survives a power cut only once the launcher's folder is synced.
  (void)platform::sync_folder(executable_path.parent_path());
  fs::remove_all(p.self_dir, error);
  reporter.end_with_restart(backup);
  return backup;
}

}  // namespace

Result<fs::path, std::string> install_launcher_update_with_key(HttpClient& client, const LauncherUpdateInfo& info,
                                                               const fs::path& executable_path,
                                                               SelfUpdateReporter& reporter,
                                                               std::string_view public_key_hex) {
  reporter.push_history(DOWNLOADING_HISTORY, SelfUpdateNote::Download);
  auto result = install_steps(client, info, executable_path, reporter, public_key_hex);
  if (!result && result.error() == SAME_AS_RUNNING) {
    // Reported once: the version is not fetched again at the next start.
    (void)remember_failed_version(executable_path, info.version_text);
  }
  if (!result) {
    reporter.push_history(fmt::format(FAILED_HISTORY, result.error()), SelfUpdateNote::Warning);
    reporter.append_error_log(fmt::format(FAILED_LOG_LINE, result.error()));
  }
  return result;
}

Result<fs::path, std::string> install_launcher_update(HttpClient& client, const LauncherUpdateInfo& info,
                                                      const fs::path& executable_path, SelfUpdateReporter& reporter) {
  return install_launcher_update_with_key(client, info, executable_path, reporter, UPDATE_PUBLIC_KEY);
}

}  // namespace launcher
