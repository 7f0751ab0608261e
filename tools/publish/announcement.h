#pragma once
// The launcher announcement: a small tagged text naming the newest launcher, its package and the
// checks the launcher makes before it swaps itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace launcher::publish {

struct LauncherAnnouncement {
  std::string version;
  std::string url;     // absolute address of the package (a ZIP with the entry "client")
  uint64_t size = 0;   // bytes of the "client" entry
  uint32_t crc32 = 0;  // of the "client" entry
  bool mandatory = false;
  // "ed25519-v1:" and the base64 Ed25519 signature of launcher_update_statement(version, size,
  // SHA-256 of the "client" bytes)
  std::optional<std::string> signature;
};

std::string announcement_text(const LauncherAnnouncement& announcement);

// Why a launcher version text would not compare as intended; nothing when it is fine. The
// launcher reads it as numbers separated by "." or ",".
std::optional<std::string> launcher_version_problem(std::string_view version);

// The version a launcher build carries ("QUILLBECK_LAUNCHER_VERSION=<version>" and a NUL byte in
// the executable); nothing when it carries none, an error when it carries two different ones.
Result<std::optional<std::string>, std::string> embedded_launcher_version(std::string_view executable_bytes);

// The version to announce for a launcher: the one the binary carries, which an explicitly given
// `requested` version must equal (as numbers); `requested` alone only for a binary without one.
Result<std::string, std::string> announced_launcher_version(std::string_view executable_bytes,
                                                            std::string_view requested);

// Same version numbers, missing positions counting as 0 (the launcher's comparison).
bool same_launcher_version(std::string_view a, std::string_view b);

}  // namespace launcher::publish
