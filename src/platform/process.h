#pragma once
// Starting other programs: the dialog interpreter, the file opener, the system-version tool and
// the restarted launcher. Arguments are raw byte strings, passed on unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace launcher::platform {

struct ProcessOutput {
  std::string standard_output;
  int exit_status = -1;  // -1 when the child did not exit normally
};

// Runs the program, captures its standard output and waits for it to end. The error is the
// reason it could not be started.
Result<ProcessOutput, std::error_code> run_and_capture(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments);
// Starts the program and returns without waiting for it.
Result<void, std::error_code> start_detached(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments);
// This process's own arguments without the program name, as raw bytes.
std::vector<std::string> own_arguments();
// True when the file exists and may be executed by this process.
bool is_executable(const std::filesystem::path& program);
// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environment(const char* name);

}  // namespace launcher::platform
