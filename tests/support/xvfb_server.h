#pragma once
// A private X server for window tests: Xvfb on a free display number, reachable only through its
// local socket, stopped by process id.

#include <sys/types.h>

#include <optional>
#include <string>

namespace launcher::test {

class XvfbServer {
 public:
  // Nothing when Xvfb is not installed; an error text in `failure` when it did not come up.
  static std::optional<std::string> find_executable();

  explicit XvfbServer(const std::string& executable);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& failure() const { return failure_; }

 private:
  bool start(const std::string& executable, int number);

  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

}  // namespace launcher::test
