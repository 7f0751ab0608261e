/*
 * Drives whole launcher runs in a sandbox: publish sets up the server's answers, run starts the
 * copied launcher as a child process, and the expect_ helpers judge what is left on disk. SetUp
 * must come first, because it creates the server and folders the rest depends on. The expected
 * state is shared through published_ and old_versions_, so old files have to be installed through
 * install_old_versions before a run for expect_whole to recognise them. Server handlers own their
 * data through shared pointers or by value, since they are called long after the method that
 * registered them has returned.
 */
#include "fault_fixture.h"

#include <fmt/format.h>

#include "zip_builder.h"

namespace launcher::test {

namespace fs = std::filesystem;

namespace {

// Searched as one substring, so these lines must appear together and in this order; output before
// or after them does not matter.
constexpr std::string_view GAME_STARTED = "zarn: count=2\nzarn: arg[0]=-server_slug\nzarn: arg[1]=tessaly\n";

// Every regular file below the folder, as relative path -> content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder counts as an empty one; the iterator below would throw on it.
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Forward slashes in the keys keep them in the same form as the listed names. Folders are
    // skipped, so an empty subfolder does not count as a received file.
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = read_file(it->path());
  }
  return out;
}

}  // namespace

std::string package_path_for(std::string_view name) {
  std::string flat(name);
  for (char& c : flat) {
    // Flattening keeps the package in a single path segment: "Data/maps/area0.dat" is served at
    // "/packages/Data~maps~area0.dat.zip".
    if (c == '/' || c == '\\') c = '~';
  }
  return "/packages/" + flat + ".zip";
}

void FaultRun::SetUp() {
  server_ = std::make_unique<TestServer>(E2E_PORT);
  // The skip returns from SetUp at once, so the folders and the client copy are not made and the
  // test body does not run. TearDown still does.
  if (!server_->listening()) GTEST_SKIP() << "port " << E2E_PORT << " is taken; the launcher variants are built for it";
  for (const char* folder : {"game", "elsewhere", "tmp"}) fs::create_directories(sandbox() / folder);
  fs::copy_file(E2E_CLIENT, game() / "client");
  fs::permissions(game() / "client", fs::perms(0755));
}

void FaultRun::TearDown() {
  // Read-only and mount fixtures restore write access themselves; make sure TempDir can clean.
  server_.reset();
}

std::vector<PublishedFile> FaultRun::published_tree() {
  std::string tiles;
  // The padded number keeps each line at 29 bytes, so the file is 4000 * 29 = 116000 bytes of very
  // repetitive text.
  for (int i = 0; i < 4000; ++i) tiles += fmt::format("tile {:05} grass water stone\n", i);
  std::string area;
  // 257 is prime, so the heights do not repeat within 257 cells: cell 1 gives 209, cell 2 gives
  // 161. The largest product, 299 * 7919, still fits an int.
  for (int i = 0; i < 300; ++i) area += fmt::format("area0 cell {} height {}\n", i, (i * 7919) % 257);
  return {{"zarn.dylib", read_file(DEMO_GAME_LIBRARY)}, {"tiledata.mul", tiles}, {"Data/maps/area0.dat", area}};
}

// The checksum and size describe the unpacked content, while package_size is the length of the
// ZIP. The ZIP is packed here just to measure it, so this works before publish has filled zips_.
std::vector<ListedEntry> FaultRun::truthful_entries(const std::vector<PublishedFile>& files) const {
  std::vector<ListedEntry> entries;
  for (const PublishedFile& f : files) {
    const std::string zip = make_zip({{f.name, f.content}});
    entries.push_back({f.name, package_path_for(f.name), fmt::format("{:08x}", crc32_of(f.content)),
                       static_cast<int64_t>(zip.size()), static_cast<int64_t>(f.content.size()), f.last_modified});
  }
  return entries;
}

namespace {

std::string json_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Escapes quotes and backslashes and nothing else, so a name like a\b is listed as a\\b; names
    // with control characters would not give valid JSON.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string FaultRun::list_document(const std::vector<ListedEntry>& entries) const {
  std::string items;
  for (const ListedEntry& e : entries) {
    if (!items.empty()) items += ",";
    std::string zip = fmt::format(R"("url":"{}","version":"1")", server_->url(e.package_path));
    // The optional members are appended as whole pieces, so an empty optional leaves the member
    // out instead of writing null.
    if (e.package_size) zip += fmt::format(R"(,"size":{})", *e.package_size);
    std::string original =
        fmt::format(R"("name":"{}","size":{},"last_modified":{})", json_text(e.name), e.size, e.last_modified);
    if (e.crc) original += fmt::format(R"(,"crc32":"{}")", *e.crc);
    items += "{\"zip_file\":{" + zip + "},\"original_file\":{" + original + "}}";
  }
  return R"({"zip_files":[)" + items + "]}";
}

void FaultRun::publish(const std::vector<PublishedFile>& files, PackageFault fault,
                       std::optional<std::string> list_override, std::map<std::string, std::string> packages) {
  serve_announcement_current();
  for (const PublishedFile& f : files) {
    // Keeps the well-formed package even when `packages` replaces what is served, so package_of
    // returns the good bytes for a test to damage.
    zips_[f.name] = make_zip({{f.name, f.content}});
    auto zip = std::make_shared<std::string>(packages.contains(f.name) ? packages.at(f.name) : zips_[f.name]);
    // The counter belongs to this path and this publish call, so a later publish counts from 1
    // again. Being shared, it survives copies of the handler.
    auto count = std::make_shared<std::atomic<int>>(0);
    server_->serve(package_path_for(f.name), [zip, count, fault](const SeenRequest& r) {
      const int n = ++*count;
      if (fault) {
        // An empty reply falls through to the normal answer, so a fault can hit the first request
        // (n == 1) and let a retry succeed.
        if (auto reply = fault(r, *zip, n)) return *reply;
      }
      return range_reply(r, *zip);
    });
  }
  // Unless told otherwise the list is truthful about the packages as served, so a bad package is
  // judged by its content rather than refused for its length.
  std::vector<ListedEntry> entries = truthful_entries(files);
  for (ListedEntry& e : entries) {
    if (packages.contains(e.name)) e.package_size = static_cast<int64_t>(packages.at(e.name).size());
  }
  auto list = std::make_shared<std::string>(list_override ? *list_override : list_document(entries));
  server_->serve("/api/client/v3/filelist", [list](const SeenRequest&) {
    Reply r = Reply::ok(*list);
    r.content_type = "application/json";
    return r;
  });
}

void FaultRun::serve_announcement_current() {
  // 3.1.4 is the version the built launcher has itself, so no self-update gets in the way of the
  // file faults.
  server_->serve("/api/client/v3/updater", [url = server_->url("/launcher.zip")](const SeenRequest&) {
    Reply r = Reply::ok("<launcher><version>3.1.4</version><url>" + url + "</url></launcher>");
    r.content_type = "application/xml";
    return r;
  });
}

ProcessOptions FaultRun::run_options(const FakeZenity& zenity) const {
  ProcessOptions options;
  options.working_dir = sandbox() / "elsewhere";
  options.environment["PATH"] = zenity.path_variable();
  // With the temporary folder and home inside the sandbox, stray files land where expect_whole
  // looks for them.
  options.environment["DISPLAY"] = ":faults-fake";
  options.environment["TMPDIR"] = (sandbox() / "tmp").string();
  options.environment["HOME"] = (sandbox() / "tmp").string();
  return options;
}

ProcessRun FaultRun::run(std::vector<bool> answers) {
  FakeZenity zenity(std::move(answers));
  ProcessRun result = run_process(game() / "client", run_options(zenity));
  // Exit status 0 is expected even when the update failed. A mismatch does not stop here, so the
  // dialogs are still recorded.
  EXPECT_EQ(result.exit_status, 0) << result.output;
  last_dialogs_ = zenity.calls();
  return result;
}

std::optional<std::string> FaultRun::saved_error_log() const {
  const fs::path folder = game() / "Quillbeck" / "tessaly";
  if (!fs::is_directory(folder)) return std::nullopt;
  std::optional<std::string> newest;
  fs::path newest_path;
  for (const auto& e : fs::directory_iterator(folder)) {
    // The greatest file name wins, not the latest write time, so this finds the newest log as long
    // as the names sort by time.
    if (newest_path.empty() || e.path().filename() > newest_path.filename()) newest_path = e.path();
  }
  if (!newest_path.empty()) newest = read_file(newest_path);
  return newest;
}

bool FaultRun::game_started(const ProcessRun& r) const { return r.output.find(GAME_STARTED) != std::string::npos; }

void FaultRun::install_old_versions() {
  for (const PublishedFile& f : published_) {
    // Having no entry in old_versions_, the library may be absent or new in expect_whole.
    if (f.name == "zarn.dylib") continue;  // the old library must still be loadable: keep the same
    old_versions_[f.name] = "old version of " + f.name + "\n";
    write_file(game() / f.name, old_versions_[f.name]);
  }
}

void FaultRun::expect_whole() {
  // Outside the game folder: the start folder and the temporary folder stay empty.
  for (const char* folder : {"elsewhere", "tmp"}) {
    EXPECT_TRUE(files_below(sandbox() / folder).empty()) << folder << " received files";
  }
  for (const auto& e : fs::directory_iterator(sandbox())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "game" || name == "elsewhere" || name == "tmp") << "written outside: " << name;
  }
  for (auto it = fs::recursive_directory_iterator(sandbox()); it != fs::recursive_directory_iterator(); ++it) {
    // Matches any part of a file or folder name, at every depth of the sandbox.
    EXPECT_EQ(it->path().filename().string().find("evil"), std::string::npos) << it->path();
  }
  for (const PublishedFile& f : published_) {
    const fs::path path = game() / f.name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      // Absence is acceptable just for a file that had no old version; an update must not lose one
      // that was installed.
      EXPECT_FALSE(old_versions_.contains(f.name)) << f.name << ": the old version is gone";
      continue;
    }
    const std::string now = read_file(path);
    // Comparing the full content catches truncated or mixed files, which equal neither version.
    const bool is_new = now == f.content;
    const bool is_old = old_versions_.contains(f.name) && now == old_versions_.at(f.name);
    EXPECT_TRUE(is_new || is_old) << f.name << " is neither its old nor its new version (" << now.size() << " bytes)";
  }
  EXPECT_TRUE(fs::is_regular_file(game() / "client")) << "the launcher is missing";
}

void FaultRun::expect_tree_equals_published() {
  for (const PublishedFile& f : published_) {
    // A missing file ends this helper but not the calling test, which carries on with its next
    // check.
    ASSERT_TRUE(fs::is_regular_file(game() / f.name)) << f.name;
    EXPECT_EQ(read_file(game() / f.name), f.content) << f.name;
  }
  EXPECT_FALSE(fs::exists(game() / "_update")) << "the staging folder outlived a complete install";
}

void FaultRun::expect_converges() {
  // Relies on the new handlers taking over the paths of the faulty ones. It publishes published_,
  // whatever list the test served before.
  publish_clean();
  const ProcessRun clean = run();
  EXPECT_TRUE(game_started(clean)) << clean.output;
  expect_tree_equals_published();
  expect_whole();
}

}  // namespace launcher::test
