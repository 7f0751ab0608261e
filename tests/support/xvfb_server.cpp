/*
 * Finds the Xvfb program, starts it on a display number that looks free and stops it again. The
 * constructor tries up to twenty numbers: display_taken() filters out the occupied ones, and
 * start() launches the server and waits until it reports that it is ready. A process that does not
 * report in is killed and reaped inside start(), so pid_ and display_ are set just for a server
 * that came up. The destructor ends that process by its id.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

extern char** environ;

namespace launcher::test {

// Walks the colon-separated PATH by hand: with "/a:/b" the first candidate is /a/Xvfb, then the
// prefix "/a:" is dropped and /b/Xvfb is tried. An empty PATH ends the search at once.
std::optional<std::string> XvfbServer::find_executable() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

// Existence alone counts, so a lock or socket left behind by a dead server also makes the number
// taken.
bool display_taken(int number) {
  const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  return ::access(lock.c_str(), F_OK) == 0 || ::access(socket.c_str(), F_OK) == 0;
}

}  // namespace

XvfbServer::XvfbServer(const std::string& executable) {
  // Tests run in parallel, each with its own server: start from a number of our own and move on
  // when another server got there first.
  int number = 100 + static_cast<int>(::getpid() % 800);
  // The step of 37 shares no factor with 800, so the twenty attempts visit twenty different
  // numbers, all within 100 to 899. Number 880, for example, is followed by 100 + (780 + 37) % 800
  // = 117.
  for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt, number = 100 + (number - 100 + 37) % 800) {
    if (display_taken(number)) continue;
    if (start(executable, number)) display_ = ":" + std::to_string(number);
  }
  // start() leaves a text for a failed pipe or spawn; skipped numbers and servers that ended early
  // leave none.
  if (display_.empty() && failure_.empty()) failure_ = "no free display number";
}

bool XvfbServer::start(const std::string& executable, int number) {
  // The read end is closed on exec, while the write end stays open in the child under the same
  // number.
  int fds[2];
  if (::pipe(fds) != 0) {
    failure_ = "pipe failed";
    return false;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // Xvfb writes the display number to this descriptor once it accepts clients; without a reset
  // between clients every case of a binary can open its own window right after the last one.
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {executable,    ":" + std::to_string(number),
                                   "-displayfd",  fd_text,
                                   "-screen",     "0",
                                   "1024x768x24", "-nolisten",
                                   "tcp",         "-noreset"};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    failure_ = "Xvfb could not be started";
    return false;
  }

  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The parent has closed its write end by now, so a dying server shows up as end of file here
  // instead of a wait for the full 20 seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    if (::read(fds[0], &c, 1) <= 0) break;  // the server ended: the number was taken after all
    // The number ends with a line break: for "421\n" the fourth byte makes the server ready.
    if (c == '\n') {
      ready = true;
      break;
    }
  }
  ::close(fds[0]);
  if (ready) {
    pid_ = pid;
    return true;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return false;
}

XvfbServer::~XvfbServer() {
  // Without this check kill() would get -1, which signals every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Up to 100 waits of 50 ms give the server about five seconds to end before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    ::usleep(50 * 1000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

}  // namespace launcher::test
