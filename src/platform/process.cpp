/*
 * Starts other programs through posix_spawn, either collecting their output until they end or
 * leaving them to run. Both ways build the same kind of argument array and pass on this process's
 * environment. A program that cannot be started is reported as an error code, while one that
 * started and then failed shows only in its exit status.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace launcher::platform {

namespace {

// The array borrows the bytes of `program` and `arguments`, so both must outlive the spawn call.
// The closing null pointer marks the end of the list for posix_spawn.
std::vector<char*> argv_of(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Result<ProcessOutput, std::error_code> run_and_capture(const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return unexpected(std::error_code(errno, std::generic_category()));
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  auto argv = argv_of(program, arguments);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns its error number instead of setting errno, so `rc` is what goes into the
  // error.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return unexpected(std::error_code(rc, std::generic_category()));
  }

  ProcessOutput output;
  char buffer[4096];
  // End of file comes only once no process holds the write end, which is why the parent closed its
  // own copy first. Reading to the end before waitpid() matters too: a child blocked on a full
  // pipe would never exit.
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.standard_output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that calls exit(3) gives 3; one killed by a signal has no exit code and gives -1.
  output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

Result<void, std::error_code> start_detached(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments) {
  auto argv = argv_of(program, arguments);
  pid_t pid = 0;
  // Without file actions the child keeps this process's standard streams.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return unexpected(std::error_code(rc, std::generic_category()));
  return {};
}

bool is_executable(const std::filesystem::path& program) { return ::access(program.c_str(), X_OK) == 0; }

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace launcher::platform
