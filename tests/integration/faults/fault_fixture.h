#pragma once
// Whole-program runs of the built launcher against a tenant server that misbehaves on purpose.
// Every run happens in a sandbox folder holding the game folder, the folder the launcher is
// started from and its temporary folder, so anything written outside the game folder shows.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_zenity.h"
#include "launcher_process.h"
#include "temp_dir.h"
#include "test_server.h"

namespace launcher::test {

struct PublishedFile {
  std::string name;     // as listed
  std::string content;  // the new version
  int64_t last_modified = 1'700'000'000;
};

// One listed entry as the server describes it; the defaults describe `file` truthfully.
struct ListedEntry {
  std::string name;
  std::string package_path;        // "/packages/{n}.zip"
  std::optional<std::string> crc;  // "crc32" text; nullopt leaves the member out
  std::optional<int64_t> package_size;
  int64_t size = 0;
  int64_t last_modified = 0;
};

// What a package request gets instead of the well-behaved answer; nothing means well-behaved.
// `n` counts the requests for that path, from 1.
using PackageFault = std::function<std::optional<Reply>(const SeenRequest&, const std::string& zip, int n)>;

class FaultRun : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The published tree: the demo game library, a tile file and a file in a subfolder.
  static std::vector<PublishedFile> published_tree();

  // Serves the announcement (current launcher), the file list and the packages of `files`.
  // `list_override` replaces the list document; `packages` replaces single packages' bytes.
  void publish(const std::vector<PublishedFile>& files, PackageFault fault = {},
               std::optional<std::string> list_override = std::nullopt,
               std::map<std::string, std::string> packages = {});
  void publish_clean() { publish(published_); }
  void serve_announcement_current();
  std::string list_document(const std::vector<ListedEntry>& entries) const;
  std::vector<ListedEntry> truthful_entries(const std::vector<PublishedFile>& files) const;
  const std::string& package_of(const std::string& name) const { return zips_.at(name); }

  // Runs the launcher to its end with dialogs recorded (questions answered from `answers`).
  ProcessRun run(std::vector<bool> answers = {true, false});
  // How every run is started: from "elsewhere", dialogs through `zenity`, the temporary folder and
  // home in the sandbox.
  ProcessOptions run_options(const FakeZenity& zenity) const;
  std::vector<DialogCall> dialogs() const { return last_dialogs_; }
  // The saved error log of the last run, when the user asked for it.
  std::optional<std::string> saved_error_log() const;
  bool game_started(const ProcessRun& r) const;

  // Puts an older version of every published file into the game folder.
  void install_old_versions();

  // The invariants every case ends with: nothing written outside the game folder, no file named
  // "evil" anywhere, every game file its old version (or absent when there was none) or its new one.
  void expect_whole();
  // A clean server and one more run: the game starts and the tree equals the published one.
  void expect_converges();
  void expect_tree_equals_published();

  std::filesystem::path game() const { return sandbox_.path() / "game"; }
  std::filesystem::path sandbox() const { return sandbox_.path(); }

  TempDir sandbox_;
  std::unique_ptr<TestServer> server_;
  std::vector<PublishedFile> published_ = published_tree();
  std::map<std::string, std::string> old_versions_;  // name -> content installed before the run
  std::map<std::string, std::string> zips_;          // name -> package bytes as published
  std::vector<DialogCall> last_dialogs_;
};

// "/packages/{name with / and \\ replaced by ~}.zip": names that differ only there stay apart.
std::string package_path_for(std::string_view name);

}  // namespace launcher::test
