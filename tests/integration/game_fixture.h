#pragma once
// A tenant's update server as the tests need it: a launcher announcement, a file list and a ZIP
// package per game file, served by the in-process test server.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "signing.h"
#include "test_server.h"
#include "zip_builder.h"

namespace launcher::test {

struct GameFile {
  std::string name;
  std::string content;
  int64_t last_modified = 1'700'000'000;
  // What serve_game packs instead of the file alone (a package that is not what the list says).
  std::vector<ZipEntry> package = {};
};

// What the demo game library prints when the launcher has started it with the default tenant,
// after letting go of the folder lock.
inline constexpr std::string_view GAME_STARTED =
    "zarn: count=2\n"
    "zarn: arg[0]=-server_slug\n"
    "zarn: arg[1]=tessaly\n"
    "zarn: slot9=1 slot11=0,0 slot12=0 slot14=1 slot15=1\n"
    "zarn: lock=free\n";

inline bool game_started(std::string_view output) { return output.find(GAME_STARTED) != std::string_view::npos; }

// The two files every game needs: the demo game library and a small tile data file.
std::vector<GameFile> standard_game();

// How the list's statement ("/api/client/v3/filelist.sig") is made: by default signed with the
// key the signed launcher variant is built for, versioned by the current time, valid for 30 days.
struct ListSigning {
  bool sign = true;
  uint64_t version = 0;                       // 0: the current Unix time
  int64_t valid_seconds = 30 * 24 * 60 * 60;  // from now; negative: expired already
  std::string private_key{TEST_SIGNING_PRIVATE_KEY};
};

using PackageReply = std::function<Reply(const SeenRequest&, const std::string& zip)>;

// "/api/client/v3/filelist" listing the files (with their SHA-256) with packages at
// "/packages/{name}.zip", each package served by `package_reply` (the default serves the ZIP with
// ranges), and its statement.
void serve_game(TestServer& server, const std::vector<GameFile>& files, PackageReply package_reply = {},
                const ListSigning& signing = {});
// The pieces: the packages, giving the list's text, and the list with its statement.
std::string serve_packages(TestServer& server, const std::vector<GameFile>& files, PackageReply package_reply = {});
void serve_list(TestServer& server, std::string list, const ListSigning& signing = {});
uint64_t unix_seconds_now();

// "/api/client/v3/updater" answering the tagged text.
void serve_announcement(TestServer& server, std::string body, int status = 200);
std::string announcement(std::string_view version, std::string_view url, std::string_view extra = "");

// Puts the files into the folder as an earlier install would have left them.
void install_files(const std::filesystem::path& dir, const std::vector<GameFile>& files);

}  // namespace launcher::test
