/*
 * Writes a shell script named zenity into a temporary folder and reads back what it logged. The
 * constructor turns the answers into a file with one exit code per line. Each run of the script
 * appends its arguments to a log, and a question also raises a counter that picks its answer line.
 * calls() parses the log into DialogCall values.
 */
#include "fake_zenity.h"

#include <cstdlib>
#include <fstream>

namespace launcher::test {

namespace {

std::string value_of(const std::vector<std::string>& arguments, std::string_view prefix) {
  for (const auto& a : arguments) {
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return {};
}

}  // namespace

bool DialogCall::is_question() const {
  for (const auto& a : arguments) {
    if (a == "--question") return true;
  }
  return false;
}
std::string DialogCall::title() const { return value_of(arguments, "--title="); }
std::string DialogCall::text() const { return value_of(arguments, "--text="); }

FakeZenity::FakeZenity(std::vector<bool> answers) {
  std::string list;
  // Line n holds the exit code for question n: {true, false} becomes "0\n1\n", so the second
  // question exits with 1. Past the last line sed prints nothing and the script falls back to 0.
  for (bool yes : answers) list += yes ? "0\n" : "1\n";
  write_file(dir_ / "answers", list);
  const std::string d = dir_.path().string();
  // Each call is recorded as "CALL" and its arguments, every piece followed by a NUL byte.
  const std::string script =
      "#!/bin/sh\n"
      "log='" +
      d +
      "/calls'\n"
      "printf 'CALL\\000' >> \"$log\"\n"
      "for a in \"$@\"; do printf '%s\\000' \"$a\" >> \"$log\"; done\n"
      "case \" $* \" in *' --question '*) ;; *) exit 0 ;; esac\n"
      "n=$(cat '" +
      d + "/asked' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + d +
      "/asked'\n"
      "answer=$(sed -n \"${n}p\" '" +
      d +
      "/answers')\n"
      "exit ${answer:-0}\n";
  write_file(dir_ / "zenity", script);
  std::filesystem::permissions(dir_ / "zenity", std::filesystem::perms(0755));
}

std::string FakeZenity::path_variable() const {
  const char* old = std::getenv("PATH");
  // The old PATH stays behind the folder because the script itself needs cat and sed.
  return dir_.path().string() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
}

void FakeZenity::activate() const {
  ::setenv("PATH", path_variable().c_str(), 1);
  ::setenv("DISPLAY", ":e2e-fake", 1);
}

std::vector<DialogCall> FakeZenity::calls() const {
  std::vector<DialogCall> calls;
  // The log appears with the script's first run, so no file means no calls.
  if (!std::filesystem::exists(dir_ / "calls")) return calls;
  const std::string all = read_file(dir_ / "calls");
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string piece = all.substr(start, end - start);
    // The marker alone separates calls, so no argument may be exactly "CALL".
    if (piece == "CALL") {
      calls.emplace_back();
    } else if (!calls.empty()) {
      calls.back().arguments.push_back(std::move(piece));
    }
    start = end + 1;
  }
  return calls;
}

}  // namespace launcher::test
