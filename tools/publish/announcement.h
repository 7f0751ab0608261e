#pragma once
// The launcher announcement: a small tagged text naming the newest launcher, its package and the
// checks the launcher makes before it swaps itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::publish {

struct LauncherAnnouncement {
  std::string version;
  std::string url;     // absolute address of the package (a ZIP with the entry "client")
  uint64_t size = 0;   // bytes of the "client" entry
  uint32_t crc32 = 0;  // of the "client" entry
  bool mandatory = false;
  std::optional<std::string> signature;  // base64 Ed25519 signature of the "client" entry's bytes
};

std::string announcement_text(const LauncherAnnouncement& announcement);

// Why a launcher version text would not compare as intended; nothing when it is fine. The
// launcher reads it as numbers separated by "." or ",".
std::optional<std::string> launcher_version_problem(std::string_view version);

}  // namespace launcher::publish
