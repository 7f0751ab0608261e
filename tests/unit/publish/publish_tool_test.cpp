// client-publish as a program: what its command line says back.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "temp_dir.h"

namespace launcher::test {
namespace {

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// The arguments are plain words of the tests, so quoting them for the shell is enough.
ToolRun run_tool(const std::string& arguments) {
  ToolRun run;
  const std::string command = std::string("'") + CLIENT_PUBLISH + "' " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(PublishTool, WrongCommandLinesAreNamedAsTyped) {
  TempDir dir;
  struct Case {
    std::string arguments;
    std::string said;
  };
  const std::string publish = "publish --game '" + (dir / "game").string() + "' --out '" + (dir / "tree").string() +
                              "' --base-url http://127.0.0.1:1/t ";
  const std::vector<Case> cases = {
      {"frobnicate", "unknown command \"frobnicate\""},
      {publish + "--jbos 3", "not understood: --jbos 3"},
      {publish + "--jobs 2 extra words", "not understood: extra words"},
      {"", "A subcommand is required"},
      {"verify", "At least 1 option"},
      {"verify --tree '" + (dir / "none").string() + "'", "problem: the file list api/client/v3/filelist is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = run_tool(c.arguments);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace launcher::test
