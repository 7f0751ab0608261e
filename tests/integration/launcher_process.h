#pragma once
// Running a built launcher as a child process in a game folder, as a user would.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testing {

struct ProcessRun {
  int exit_status = -1;  // -1 when it did not exit normally or was stopped for taking too long
  std::string output;    // standard output and standard error together
};

struct ProcessOptions {
  std::vector<std::string> arguments;
  // Set in the child's environment (over the test's own). DISPLAY, WAYLAND_DISPLAY and APPDATA are
  // removed unless set here.
  std::map<std::string, std::string> environment;
  std::optional<std::filesystem::path> working_dir;
};

// Starts the program, waits for it (at most two minutes) and returns what it printed.
ProcessRun run_process(const std::filesystem::path& program, const ProcessOptions& options = {});

// Waits until the file exists, for at most `seconds`.
bool wait_for_file(const std::filesystem::path& file, int seconds = 20);

}  // namespace launcher::testing
