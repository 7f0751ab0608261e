#pragma once
// Loading the game library into this process and running it.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "game_launch/host_functions.h"

namespace launcher {

inline constexpr std::string_view GAME_LIBRARY_NAME = "zarn.dylib";
// Checked in this order before any launch.
inline constexpr std::array<std::string_view, 2> CRITICAL_FILES{GAME_LIBRARY_NAME, "tiledata.mul"};
// "Kritik dosyalar eksik: {}" with the missing names joined by ", ".
inline constexpr std::string_view CRITICAL_FILES_MISSING = "Kritik dosyalar eksik: {}";

// The critical files, in list order, that do not exist in `dir` (symbolic links are followed,
// so a dangling link counts as missing).
std::vector<std::string> missing_critical_files(const std::filesystem::path& dir);

// Loads "zarn.dylib" from the executable's folder and runs the game's `Initialize` on this
// thread. The lock descriptor is closed exactly once, right before the call on success and before
// any message on failure. Returns when the game has ended or the launch failed.
void launch_game(const std::filesystem::path& base_dir, int lock_fd);

struct LaunchResult {
  enum class Kind { GameEnded, LibraryMissing, Failed };
  Kind kind = Kind::Failed;
  std::string error;  // Failed: the launch error that was reported
};

// launch_game with the library folder given (or the reason it could not be determined).
LaunchResult launch_game_with(const std::filesystem::path& base_dir,
                              const Result<std::filesystem::path, std::string>& library_dir, int lock_fd);

// The exception type telemetry receives for a launch error.
std::string_view launch_exception_type(std::string_view launch_error);

// The table handed to the game: fixed stub behaviour for every slot.
HostFunctions host_functions();

}  // namespace launcher
