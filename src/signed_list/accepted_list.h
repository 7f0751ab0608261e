#pragma once
// What the launcher keeps of the last file list whose statement it accepted: the statement's
// version (an older one is refused from then on) and the SHA-256 values the game library may
// have, checked before the library is loaded. Kept beside the branding cache, "Data/Launcher".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace launcher {

inline constexpr std::string_view ACCEPTED_LIST_FILE = "accepted_filelist";
inline constexpr std::size_t ACCEPTED_LIST_MAX_BYTES = 1024;
// An accepted list whose install has not completed yet adds its library's value beside the
// installed one; a few such rounds are remembered, the oldest dropped first.
inline constexpr std::size_t ACCEPTED_LIBRARY_VALUES = 4;

struct AcceptedList {
  uint64_t version = 0;
  std::vector<std::string> library_sha256;  // empty: nothing to check the library against
  bool operator==(const AcceptedList&) const = default;
};

// "{game_dir}/Data/Launcher/accepted_filelist".
std::filesystem::path accepted_list_path(const std::filesystem::path& game_dir);

// The record, read without following a link; nothing when it is missing or not one written by
// accepted_list_document.
std::optional<AcceptedList> load_accepted_list(const std::filesystem::path& game_dir);
// Written through a temporary file and a rename, the folder created first.
Result<void, std::error_code> save_accepted_list(const std::filesystem::path& game_dir, const AcceptedList& record);

std::string accepted_list_document(const AcceptedList& record);
std::optional<AcceptedList> read_accepted_list(std::string_view text);

// The record after a list with this version (and this library value, when it lists one) was
// accepted, before its files are installed: both the installed library and the new one pass.
AcceptedList after_acceptance(const std::optional<AcceptedList>& before, uint64_t version,
                              const std::optional<std::string>& library_sha256);
// The record once that list's install has completed: only its library value passes.
AcceptedList after_install(const std::optional<AcceptedList>& before, uint64_t version,
                           const std::optional<std::string>& library_sha256);

}  // namespace launcher
