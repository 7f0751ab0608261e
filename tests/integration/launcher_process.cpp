/*
 * Starts a program with its output sent to a file in a scratch folder, then follows it by polling
 * until it ends or is killed. The constructor spawns the child, running() and kill() collect its
 * status, and wait() is a timed loop over running(). These share `ended_`: once it is set, the pid
 * has been reaped and must not be waited for or signalled again, since the system may reuse it.
 */
#include "launcher_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace launcher::test {

namespace {

constexpr auto RUN_LIMIT = std::chrono::minutes(2);

// Keyed by name, so an override replaces the inherited value. Overrides go in after the removals,
// which lets a test put DISPLAY back.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Splits at the first '=' only: "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "APPDATA"}) env.erase(name);
  for (const auto& [k, v] : options.environment) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const ProcessOptions& options) {
  const std::string output_path = (scratch_ / "output.txt").string();

  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> envp;
  // The pointers refer into `env_strings`, which must stay unchanged until the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::vector<std::string> arg_strings = options.arguments;
  std::vector<char*> argv{program_text.data()};
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Duplicated after the open, so both streams share one file offset and neither overwrites the
  // other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.working_dir) {
    // The launcher moves to its own folder first; starting elsewhere shows that it does.
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }
  const int rc = ::posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Throwing here skips the destructor, so kill() never runs without a child.
  if (rc != 0) throw std::runtime_error("cannot start " + program_text);
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::running() {
  if (ended_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  ended_ = true;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

bool ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked before the deadline, so even a zero limit notices a finished program.
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ChildProcess::kill() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  // Blocks until the killed child is reaped, leaving no zombie.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ended_ = true;
  exit_status_ = -1;
}

std::string ChildProcess::output() const { return read_file(scratch_ / "output.txt"); }

ProcessRun run_process(const std::filesystem::path& program, const ProcessOptions& options) {
  ChildProcess child(program, options);
  if (!child.wait(RUN_LIMIT)) child.kill();
  return ProcessRun{child.exit_status(), child.output()};
}

bool wait_for_file(const std::filesystem::path& file, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a file that appeared during the final sleep.
  return std::filesystem::exists(file);
}

}  // namespace launcher::test
