#pragma once
// Running a built launcher as a child process in a game folder, as a user would.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace launcher::test {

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

// A started program that the test watches while it runs. A program still running when this is
// dropped is killed, so a failed test leaves nothing behind.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const ProcessOptions& options);  // throws when it cannot start
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits at most `limit` for the program to end; false when it is still running.
  bool wait(std::chrono::milliseconds limit);
  void kill();
  // What wait() found: the exit status, or -1 when it did not exit normally.
  int exit_status() const { return exit_status_; }
  std::string output() const;

 private:
  TempDir scratch_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_status_ = -1;
};

// Starts the program, waits for it (at most two minutes) and returns what it printed.
ProcessRun run_process(const std::filesystem::path& program, const ProcessOptions& options = {});

// Waits until the file exists, for at most `seconds`.
bool wait_for_file(const std::filesystem::path& file, int seconds = 20);

}  // namespace launcher::test
