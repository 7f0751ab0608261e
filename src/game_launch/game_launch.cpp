/*
 * Runs the game inside the launcher's own process: checks the files, loads the library, finds its
 * entry point and calls it on the current thread. Each check in launch_game_with can end the
 * launch early, and the lock descriptor is closed before a message appears. A library absent from
 * the library folder only gets an alert; the other failures go through failed(), which also
 * reports to telemetry. The telemetry type is derived from the error text, so the message
 * constants and launch_exception_type must change together.
 */
#include "game_launch/game_launch.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "common/build_settings.h"
#include "common/text.h"
#include "dialogs/dialogs.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "signed_list/accepted_list.h"
#include "signed_list/statement.h"
#include "telemetry/telemetry.h"

namespace launcher {

namespace {

constexpr std::string_view SLUG_ARGUMENT = "-server_slug";
constexpr const char* ENTRY_POINT = "Initialize";
constexpr std::string_view ENTRY_POINT_MISSING = "'Initialize' entry point not found";
constexpr std::string_view LIBRARY_NOT_LOADED = "Failed to load ./{}. Maybe it doesn't exists.";
constexpr std::string_view LIBRARY_MISSING = "Client bulunamadı!\n{}";
constexpr std::string_view LAUNCH_FAILED_RELATED = "Oyun başlatma hatası: {}";
constexpr std::string_view LAUNCH_FAILED = "Oyun başlatılamadı.\n\n{}\n\nDetaylar için hata loguna bakın.";
constexpr std::string_view ERROR_TITLE = "Hata";
constexpr std::string_view LAUNCH_MECHANISM = "game-launch";
constexpr std::string_view LIBRARY_NOT_VERIFIED =
    "{} doğrulanamadı: dosya, son kabul edilen dosya listesindekiyle aynı değil.";
// Far above any game library; the bound only keeps a wrong file from taking forever.
constexpr uint64_t LIBRARY_HASH_LIMIT = uint64_t{4} << 30;

// The fixed start of a launch error, which tells its kind.
constexpr std::string_view lead_of(std::string_view text, std::string_view end) {
  // Without a match, find gives npos and the whole text comes back. LIBRARY_NOT_LOADED cut at "
  // ./" gives "Failed to load".
  return text.substr(0, text.find(end));
}

extern "C" {
void host_noop() {}
int32_t host_one() { return 1; }
int32_t host_zero() { return 0; }
void host_zero_out(uint64_t* wide, uint32_t* narrow) {
  if (wide != nullptr) *wide = 0;
  if (narrow != nullptr) *narrow = 0;
}
}

// An argument with a NUL byte cannot travel as a C string; the game then gets an empty one.
std::string game_argument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  return std::string(text);
}

void report_launch_error(const std::string& error) {
  // Telemetry goes first because the alert holds this thread until the player closes it.
  capture_exception(LAUNCH_MECHANISM, launch_exception_type(error), error, false,
                    fmt::format(LAUNCH_FAILED_RELATED, error));
  show_alert(fmt::format(LAUNCH_FAILED, error), ERROR_TITLE, ALERT_CRITICAL);
}

LaunchResult failed(int lock_fd, std::string error) {
  // Closed before the alert, so a message left open does not keep the lock descriptor open too.
  platform::close_descriptor(lock_fd);
  report_launch_error(error);
  return {LaunchResult::Kind::Failed, std::move(error)};
}

// A build with a key loads only the library of the last accepted list (or, until a signed install
// has completed, the one that was there: nothing is recorded then).
bool library_verified(const std::filesystem::path& base_dir, const std::filesystem::path& library_path) {
  if (UPDATE_PUBLIC_KEY.empty()) return true;
  const auto record = load_accepted_list(base_dir);
  if (!record || record->library_sha256.empty()) return true;
  const auto digest = file_sha256_hex(library_path, LIBRARY_HASH_LIMIT);
  // A library that yields no digest counts as not verified; otherwise a match with one recorded
  // digest is enough.
  if (!digest) return false;
  return std::find(record->library_sha256.begin(), record->library_sha256.end(), *digest) !=
         record->library_sha256.end();
}

}  // namespace

std::vector<std::string> missing_critical_files(const std::filesystem::path& dir) {
  std::vector<std::string> missing;
  for (std::string_view name : CRITICAL_FILES) {
    std::error_code error;
    // With an error code, exists returns false instead of throwing, so a file that cannot be
    // examined is also listed as missing.
    if (!std::filesystem::exists(dir / name, error)) missing.emplace_back(name);
  }
  return missing;
}

std::string_view launch_exception_type(std::string_view launch_error) {
  if (launch_error.starts_with(lead_of(LIBRARY_NOT_LOADED, " ./"))) return "System.DllNotFoundException";
  if (launch_error.starts_with(lead_of(ENTRY_POINT_MISSING, " not found"))) {
    return "System.EntryPointNotFoundException";
  }
  if (launch_error.starts_with(lead_of(CRITICAL_FILES_MISSING, ":"))) return "System.IO.FileNotFoundException";
  // This message begins with the file name, so its kind is searched for inside the text: the part
  // before ":" without the two characters of "{}", which leaves " doğrulanamadı".
  if (launch_error.find(lead_of(LIBRARY_NOT_VERIFIED, ":").substr(2)) != std::string_view::npos) {
    return "System.Security.SecurityException";
  }
  return "System.Exception";
}

HostFunctions host_functions() {
  // Filled by position, so the order must follow slot1 to slot15: host_one lands in slots 9, 14
  // and 15, host_zero_out in 11 and host_zero in 12.
  return HostFunctions{host_noop, host_noop, host_noop,     host_noop, host_noop, host_noop, host_noop, host_noop,
                       host_one,  host_noop, host_zero_out, host_zero, host_noop, host_one,  host_one};
}

LaunchResult launch_game_with(const std::filesystem::path& base_dir,
                              const Result<std::filesystem::path, std::string>& library_dir, int lock_fd) {
  // The entry point takes char**, so both arguments are kept as writable strings that live through
  // the call.
  std::string slug_flag = game_argument(SLUG_ARGUMENT);
  std::string slug = game_argument(DEFAULT_TENANT_SLUG);

  // This looks in base_dir, while the library is loaded from library_dir, so the library's name is
  // checked in both folders.
  const auto missing = missing_critical_files(base_dir);
  if (!missing.empty()) return failed(lock_fd, fmt::format(CRITICAL_FILES_MISSING, fmt::join(missing, ", ")));
  if (!library_dir) return failed(lock_fd, library_dir.error());

  const std::filesystem::path library_path = *library_dir / GAME_LIBRARY_NAME;
  std::error_code exists_error;
  if (!std::filesystem::exists(library_path, exists_error)) {
    platform::close_descriptor(lock_fd);
    show_alert(fmt::format(LIBRARY_MISSING, library_path.string()), ERROR_TITLE, ALERT_CRITICAL);
    return {LaunchResult::Kind::LibraryMissing, {}};
  }

  const std::string load_error = fmt::format(LIBRARY_NOT_LOADED, GAME_LIBRARY_NAME);
  const std::string& native_path = library_path.native();
  // dlopen takes a C string and would stop at the NUL, trying a shortened path.
  if (native_path.find('\0') != std::string::npos) return failed(lock_fd, load_error);
  // Must come before dlopen, since loading already runs the library's initializers.
  if (!library_verified(base_dir, library_path)) {
    return failed(lock_fd, fmt::format(LIBRARY_NOT_VERIFIED, GAME_LIBRARY_NAME));
  }
  // The library stays loaded until the process ends; the game may leave threads behind.
  void* library = ::dlopen(native_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return failed(lock_fd, load_error);
  void* symbol = ::dlsym(library, ENTRY_POINT);
  if (symbol == nullptr) return failed(lock_fd, std::string(ENTRY_POINT_MISSING));
  auto initialize = reinterpret_cast<GameInitialize>(symbol);

  HostFunctions table = host_functions();
  char* arguments[2] = {slug_flag.data(), slug.data()};

  // From here on another launcher may start in this folder.
  platform::close_descriptor(lock_fd);
  initialize(arguments, 2, &table);
  return {LaunchResult::Kind::GameEnded, {}};
}

// The result can be dropped: launch_game_with has already shown the player any failure.
void launch_game(const std::filesystem::path& base_dir, int lock_fd) {
  (void)launch_game_with(base_dir, executable_dir(), lock_fd);
}

}  // namespace launcher
