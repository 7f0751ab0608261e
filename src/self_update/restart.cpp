#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "dialogs/dialogs.h"
#include "net/http_client.h"
#include "net/job_error.h"
#include "platform/process.h"
#include "self_update/failed_versions.h"
#include "self_update/self_update.h"

extern char** environ;

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RESTART_FAILED_TEXT = "Yeni sürüm başlatılamadı: {}";
constexpr std::string_view RESTART_FAILED_TITLE = "Hata";
constexpr std::string_view EXITED_REASON = "çıkış kodu {}";
constexpr std::string_view KILLED_REASON = "sinyal {} ile sonlandı";
constexpr std::string_view NO_ANSWER_REASON = "{} saniye içinde açılmadı";
constexpr std::string_view ENDED_REASON = "açılmadan sonlandı";

// The descriptor number the confirmation socket gets in the new launcher, named in its environment.
constexpr int CONFIRM_FD = 200;
constexpr const char* CONFIRM_VARIABLE = "QUILLBECK_RESTART_CONFIRM_FD";

// Taken by the new launcher at its start; written and closed once its session has started.
int adopted_confirm_fd = -1;

// "client.exe" becomes "client.exe.failed"; "Launcher" becomes "Launcher.exe.failed".
fs::path failed_path_for(const fs::path& executable_path) {
  fs::path failed = executable_path;
  failed.replace_extension("exe.failed");
  return failed;
}

std::vector<char*> argv_of(const fs::path& program, std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// This process's environment without the confirmation variable, plus `extra` when given.
std::vector<char*> environment_with(std::string* extra) {
  std::vector<char*> env;
  const std::size_t name_length = std::strlen(CONFIRM_VARIABLE);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, CONFIRM_VARIABLE, name_length) == 0 && (*e)[name_length] == '=') continue;
    env.push_back(*e);
  }
  if (extra) env.push_back(extra->data());
  env.push_back(nullptr);
  return env;
}

struct Started {
  pid_t pid = -1;
  int confirm_read = -1;
};

// Starts the new launcher with one end of a socket pair as CONFIRM_FD.
Result<Started, std::error_code> start_with_confirmation(const fs::path& program) {
  // A socket rather than a pipe: the new launcher's confirmation can then be sent without a
  // SIGPIPE should this process be gone already.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  ::shutdown(fds[0], SHUT_WR);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 to another number leaves the copy open across exec; every other descriptor of ours is
  // close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], CONFIRM_FD);
  std::vector<std::string> arguments = platform::own_arguments();
  auto argv = argv_of(program, arguments);
  std::string variable = fmt::format("{}={}", CONFIRM_VARIABLE, CONFIRM_FD);
  auto env = environment_with(&variable);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return unexpected(std::error_code(rc, std::generic_category()));
  }
  return Started{pid, fds[0]};
}

// Waits for the byte that says the new launcher is up. Nothing when it confirmed; otherwise why
// not, with the child ended (killed when it did not answer in time).
std::optional<std::string> wait_for_confirmation(const Started& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool confirmed = false;
  bool closed = false;
  while (!confirmed && !closed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{child.confirm_read, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char byte = 0;
    const ssize_t n = ::read(child.confirm_read, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1)
      confirmed = true;
    else
      closed = true;  // the child, and everything it started, let go of the socket
  }
  ::close(child.confirm_read);
  if (confirmed) return std::nullopt;

  // The socket closes when the child ends, or when it closed it without a word and runs on; the
  // latter gets what is left of the bound to end before it counts as not answering.
  int status = 0;
  pid_t ended = ::waitpid(child.pid, &status, WNOHANG);
  while (closed && ended == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = ::waitpid(child.pid, &status, WNOHANG);
  }
  if (ended == 0) {
    ::kill(child.pid, SIGKILL);
    ended = ::waitpid(child.pid, &status, 0);
    return fmt::format(NO_ANSWER_REASON, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  if (ended == child.pid && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fmt::format(EXITED_REASON, WEXITSTATUS(status));
  }
  if (ended == child.pid && WIFSIGNALED(status)) return fmt::format(KILLED_REASON, WTERMSIG(status));
  return std::string(ENDED_REASON);
}

// Puts the backup back under the launcher's name. The failed version keeps a second name while the
// backup replaces it in one rename, so the launcher's own name never goes missing.
bool restore_backup(const fs::path& executable_path, const fs::path& backup_path) {
  const fs::path failed = failed_path_for(executable_path);
  std::error_code ignored;
  fs::remove(failed, ignored);
  (void)::link(executable_path.c_str(), failed.c_str());
  std::error_code restore_error;
  fs::rename(backup_path, executable_path, restore_error);
  if (!restore_error) fs::remove(failed, ignored);
  return !restore_error;
}

}  // namespace

void restart_after_self_update(const fs::path& executable_path, const fs::path& backup_path) {
  restart_after_self_update_within(executable_path, backup_path, RESTART_CONFIRM_LIMIT);
}

void restart_after_self_update_within(const fs::path& executable_path, const fs::path& backup_path,
                                      std::chrono::milliseconds limit) {
  std::string reason;
  auto started = start_with_confirmation(executable_path);
  if (started) {
    auto failure = wait_for_confirmation(*started, limit);
    if (!failure) {
      clear_pending_version(executable_path);
      return;
    }
    reason = std::move(*failure);
  } else {
    reason = io_message(IoError::from_os_code(started.error().value()).text);
  }

  const bool restored = restore_backup(executable_path, backup_path);
  // Remembered before anything else can go wrong, so the restored launcher never installs it again.
  if (auto version = pending_version(executable_path)) (void)remember_failed_version(executable_path, *version);
  clear_pending_version(executable_path);
  show_alert(fmt::format(RESTART_FAILED_TEXT, reason), RESTART_FAILED_TITLE, ALERT_CRITICAL);
  if (restored) (void)platform::start_detached(executable_path, platform::own_arguments());
}

void adopt_restart_confirmation() {
  const char* value = std::getenv(CONFIRM_VARIABLE);
  if (value == nullptr) return;
  const std::string text(value);
  ::unsetenv(CONFIRM_VARIABLE);
  if (text != std::to_string(CONFIRM_FD)) return;
  // Only a socket is ours to write to; anything else under that number is left alone.
  struct stat facts;
  if (::fstat(CONFIRM_FD, &facts) != 0 || !S_ISSOCK(facts.st_mode)) return;
  (void)::fcntl(CONFIRM_FD, F_SETFD, FD_CLOEXEC);
  adopted_confirm_fd = CONFIRM_FD;
}

void confirm_restart() {
  if (adopted_confirm_fd < 0) return;
  const char byte = 1;
  ssize_t n;
  do {
    n = ::send(adopted_confirm_fd, &byte, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  ::close(adopted_confirm_fd);
  adopted_confirm_fd = -1;
}

}  // namespace launcher
