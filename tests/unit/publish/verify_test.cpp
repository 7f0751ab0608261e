#include "publish/verify.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "launcher_view.h"
#include "publish/announcement.h"
#include "publish/digest.h"
#include "publish/publisher.h"
#include "publish/signing.h"
#include "signed_list/statement.h"
#include "temp_dir.h"
#include "test_server.h"
#include "zip_builder.h"

namespace launcher::publish {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class VerifyTest : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "game" / "tiledata.mul", std::string(50000, 't'));
    write_file(dir_ / "game" / "zarn.dylib", "library bytes");
    write_file(dir_ / "game" / "Data" / "area0.dat", std::string(30000, 'a') + "end");
    write_file(dir_ / "launcher-build", "#!/bin/sh\necho launcher\n");
    write_file(dir_ / "brand" / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
    write_file(dir_ / "brand" / "branding.json", R"({"name": "Tessaly", "logo": "logo.png"})");
    auto key = write_key_pair(dir_ / "update");
    ASSERT_TRUE(key) << key.error();
    public_key_ = *key;
    PublishOptions options;
    options.game_dir = dir_ / "game";
    options.out_dir = sound();
    options.base_url = server_.base_url();
    options.launcher = LauncherRelease{dir_ / "launcher-build", "3.1.4", false, dir_ / "update.key"};
    options.branding = dir_ / "brand" / "branding.json";
    options.signing_key = dir_ / "update.key";  // as --signing-key: the list's statement too
    auto published = publish_tree(options);
    ASSERT_TRUE(published) << published.error();
    // Every file of the sound tree is served from whichever copy is current; a removed one is 404.
    for (const auto& entry : fs::recursive_directory_iterator(sound())) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), sound()).string();
      server_.serve("/" + relative, [this, relative](const test::SeenRequest& r) {
        const fs::path file = served_root() / relative;
        if (!fs::exists(file)) return test::Reply::status_only(404);
        return test::range_reply(r, read_file(file));
      });
    }
  }

  fs::path sound() const { return dir_ / "sound"; }
  fs::path served_root() {
    std::lock_guard lock(mutex_);
    return root_;
  }
  void serve_from(const fs::path& root) {
    std::lock_guard lock(mutex_);
    root_ = root;
  }

  VerifyReport verify_folder(const fs::path& tree, std::optional<std::string> key = std::nullopt) {
    VerifyOptions options;
    options.tree = tree;
    options.public_key_hex = std::move(key);
    return verify_tree(options);
  }
  VerifyReport verify_served(const fs::path& tree, std::optional<std::string> key = std::nullopt) {
    serve_from(tree);
    VerifyOptions options;
    options.url = server_.base_url() + "/";
    options.public_key_hex = std::move(key);
    return verify_tree(options);
  }

  std::string package_of(const fs::path& tree, const std::string& name) {
    const auto list = nlohmann::json::parse(read_file(tree / FILE_LIST_PATH));
    for (const auto& e : list["zip_files"]) {
      if (e["original_file"]["name"] == name) {
        const std::string url = e["zip_file"]["url"];
        return url.substr(server_.base_url().size() + 1);
      }
    }
    ADD_FAILURE() << name << " is not listed";
    return {};
  }

  TempDir dir_;
  std::string public_key_;
  test::TestServer server_;
  std::mutex mutex_;
  fs::path root_;
};

TEST_F(VerifyTest, ASoundTreePassesFromItsFolderAndOverHttp) {
  std::vector<VerifyProgress> seen;
  VerifyOptions options;
  options.tree = sound();
  const VerifyReport folder = verify_tree(options, [&](const VerifyProgress& p) { seen.push_back(p); });
  EXPECT_TRUE(folder.problems.empty()) << folder.problems.front();
  EXPECT_EQ(folder.packages_checked, 3u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().packages_done, 3u);
  EXPECT_EQ(seen.back().packages_total, 3u);

  const VerifyReport served = verify_served(sound());
  EXPECT_TRUE(served.problems.empty()) << served.problems.front();
  EXPECT_EQ(served.packages_checked, 3u);
  EXPECT_TRUE(served.notes.empty()) << served.notes.front();
  // Packages are asked for the way the launcher asks: with the version query.
  for (const test::SeenRequest& r : server_.requests()) {
    if (r.path.starts_with("/packages/")) {
      EXPECT_NE(r.target.find("?v="), std::string::npos) << r.target;
    }
  }
}

TEST_F(VerifyTest, EveryFaultIsOneLineNamingIt) {
  const std::string area = "Data/area0.dat";
  auto edit_list = [](const fs::path& tree, const std::function<void(nlohmann::json&)>& edit) {
    auto list = nlohmann::json::parse(read_file(tree / FILE_LIST_PATH));
    for (auto& e : list["zip_files"]) {
      if (e["original_file"]["name"] == "Data/area0.dat") edit(e);
    }
    write_file(tree / FILE_LIST_PATH, list.dump());
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& tree)> spoil;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"missing package", [&](const fs::path& t) { fs::remove(t / package_of(t, area)); },
       "Data/area0.dat: the package http"},
      {"corrupted package",
       [&](const fs::path& t) {
         const fs::path package = t / package_of(t, area);
         std::string bytes = read_file(package);
         // The first byte of the deflated data, after the local header and its name and extra field.
         auto u16 = [&](std::size_t at) {
           return std::size_t(uint8_t(bytes[at])) | std::size_t(uint8_t(bytes[at + 1])) << 8;
         };
         bytes[30 + u16(26) + u16(28) + 2] ^= 0x5a;
         write_file(package, bytes);
       },
       "Data/area0.dat: the file in the package"},
      {"truncated package",
       [&](const fs::path& t) {
         const fs::path package = t / package_of(t, area);
         fs::resize_file(package, fs::file_size(package) - 10);
       },
       "bytes, the list says"},
      {"another file's package",
       [&](const fs::path& t) {
         const fs::path package = t / package_of(t, area);
         fs::copy_file(t / package_of(t, "zarn.dylib"), package, fs::copy_options::overwrite_existing);
         edit_list(t, [&](auto& e) { e["zip_file"]["size"] = fs::file_size(package); });
       },
       "does not hold Data/area0.dat"},
      {"list with another CRC",
       [&](const fs::path& t) { edit_list(t, [](auto& e) { e["original_file"]["crc32"] = "0badf00d"; }); },
       "the list says 0badf00d"},
      {"list with another sha256",
       [&](const fs::path& t) { edit_list(t, [](auto& e) { e["original_file"]["sha256"] = std::string(64, 'a'); }); },
       "holds SHA-256"},
      {"list with another size",
       [&](const fs::path& t) { edit_list(t, [](auto& e) { e["original_file"]["size"] = 5; }); },
       "holds 30003 bytes, the list says 5"},
      {"list with another package size",
       [&](const fs::path& t) { edit_list(t, [](auto& e) { e["zip_file"]["size"] = 100000; }); },
       "the list says 100000"},
      {"no list", [](const fs::path& t) { fs::remove(t / FILE_LIST_PATH); },
       "the file list api/client/v3/filelist is missing"},
      {"list that does not read", [](const fs::path& t) { write_file(t / FILE_LIST_PATH, "{\"zip_files\": ["); },
       "the file list does not read"},
      {"list the launchers refuse",
       [](const fs::path& t) {
         std::string text = read_file(t / FILE_LIST_PATH);
         const std::size_t record = text.find('{', text.find("\"original_file\""));
         ASSERT_NE(record, std::string::npos);
         text.insert(record + 1, "\"name\":\"other\",");  // a repeated member
         write_file(t / FILE_LIST_PATH, text);
       },
       "launchers would refuse the file list (duplicate field `name`"},
      {"announced launcher missing", [](const fs::path& t) { fs::remove_all(t / "launcher"); },
       "the announced launcher package"},
      {"announcement without a version",
       [](const fs::path& t) { write_file(t / ANNOUNCEMENT_PATH, "<update><url>x</url></update>"); },
       "does not name a version"},
      {"logo missing", [](const fs::path& t) { fs::remove_all(t / "branding"); }, "the logo http"},
      // Without a key a signature is not required, but one launchers cannot read is still named.
      {"signature in the earlier form",
       [](const fs::path& t) {
         const std::string text = read_file(t / ANNOUNCEMENT_PATH);
         write_file(t / ANNOUNCEMENT_PATH, std::regex_replace(text, std::regex("ed25519-v1:"), ""));
       },
       "the launcher announcement's signature is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tree = dir_ / c.what;
    fs::copy(sound(), tree, fs::copy_options::recursive);
    c.spoil(tree);
    for (const auto& [how, report] :
         {std::pair{"folder", verify_folder(tree)}, std::pair{"http", verify_served(tree)}}) {
      SCOPED_TRACE(how);
      ASSERT_EQ(report.problems.size(), 1u) << testing::PrintToString(report.problems);
      EXPECT_NE(report.problems[0].find(c.said), std::string::npos) << report.problems[0];
    }
  }
}

// The announcement with one tag's value replaced, or the tag removed when `value` is nothing.
void edit_announcement(const fs::path& tree, const std::string& name, std::optional<std::string> value) {
  const std::string text = read_file(tree / ANNOUNCEMENT_PATH);
  const std::regex element("[ ]*<" + name + ">[^<]*</" + name + ">\\n?");
  const std::string replaced =
      std::regex_replace(text, element, value ? "<" + name + ">" + *value + "</" + name + ">\n" : "");
  ASSERT_NE(replaced, text) << name;
  write_file(tree / ANNOUNCEMENT_PATH, replaced);
}

TEST_F(VerifyTest, WithTheKeyTheAnnouncementMustBeSignedForWhatItAnnounces) {
  for (const auto& report : {verify_folder(sound(), public_key_), verify_served(sound(), public_key_)}) {
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  }
  const std::string launcher = read_file(dir_ / "launcher-build");
  const std::string announced_url = *test::announcement_field(read_file(sound() / ANNOUNCEMENT_PATH), "url");
  const std::string package = announced_url.substr(server_.base_url().size() + 1);
  std::string other_launcher = launcher;
  other_launcher[3] ^= 1;
  struct Case {
    const char* what;
    std::function<void(const fs::path& tree)> spoil;
    std::string said;
    std::size_t without_key;  // problems when no key is given
  };
  const std::vector<Case> cases = {
      {"signed with another key",
       [&](const fs::path& t) {
         auto other = SigningKey::generate();
         ASSERT_TRUE(other);
         auto signature = other->sign_base64(launcher_update_statement("3.1.4", launcher.size(), sha256_hex(launcher)));
         ASSERT_TRUE(signature);
         edit_announcement(t, "signature", "ed25519-v1:" + *signature);
       },
       "signature does not verify with the key", 0},
      // The signed release announced again under a newer version.
      {"replayed under another version", [](const fs::path& t) { edit_announcement(t, "version", "3.1.5"); },
       "for version \"3.1.5\"", 0},
      {"other launcher bytes of the same size",
       [&](const fs::path& t) {
         write_file(t / package, test::make_zip({{"client", other_launcher}}));
         edit_announcement(t, "crc32", crc_hex(crc32_of(other_launcher)));
       },
       "SHA-256 " + sha256_hex(other_launcher), 0},
      {"no signature", [](const fs::path& t) { edit_announcement(t, "signature", std::nullopt); },
       "carries no signature", 0},
      {"signed but without a size", [](const fs::path& t) { edit_announcement(t, "size", std::nullopt); },
       "gives no size", 0},
      {"signature that is not base64 of 64 bytes",
       [](const fs::path& t) { edit_announcement(t, "signature", "ed25519-v1:AAAA"); },
       "the launcher announcement's signature is not", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tree = dir_ / c.what;
    fs::copy(sound(), tree, fs::copy_options::recursive);
    c.spoil(tree);
    for (const auto& [how, report] :
         {std::pair{"folder", verify_folder(tree, public_key_)}, std::pair{"http", verify_served(tree, public_key_)}}) {
      SCOPED_TRACE(how);
      ASSERT_EQ(report.problems.size(), 1u) << testing::PrintToString(report.problems);
      EXPECT_NE(report.problems[0].find(c.said), std::string::npos) << report.problems[0];
    }
    EXPECT_EQ(verify_folder(tree).problems.size(), c.without_key)
        << testing::PrintToString(verify_folder(tree).problems);
  }

  const VerifyReport short_key = verify_folder(sound(), public_key_.substr(2));
  ASSERT_EQ(short_key.problems.size(), 1u);
  EXPECT_NE(short_key.problems[0].find("64 hexadecimal digits"), std::string::npos) << short_key.problems[0];
}

TEST_F(VerifyTest, WithTheKeyTheListMustCarryItsOwnSignedStatement) {
  auto other = SigningKey::generate();
  ASSERT_TRUE(other);
  struct Case {
    const char* what;
    std::function<void(const fs::path& tree)> spoil;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a list changed after signing",
       [](const fs::path& t) { write_file(t / FILE_LIST_PATH, read_file(t / FILE_LIST_PATH) + "\n"); },
       "is for other list bytes"},
      {"no statement", [](const fs::path& t) { fs::remove(t / LIST_STATEMENT_FILE); }, "statement"},
      {"a statement that does not read", [](const fs::path& t) { write_file(t / LIST_STATEMENT_FILE, "signed!\n"); },
       "does not read"},
      {"signed with another key",
       [&](const fs::path& t) {
         auto statement = read_list_statement(read_file(t / LIST_STATEMENT_FILE));
         ASSERT_TRUE(statement);
         auto signature = other->sign_base64(
             list_statement_signed_text(statement->version, statement->expires, statement->sha256_hex));
         ASSERT_TRUE(signature);
         statement->signature = *signature;
         write_file(t / LIST_STATEMENT_FILE, list_statement_document(*statement));
       },
       "not signed with the key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tree = dir_ / c.what;
    fs::copy(sound(), tree, fs::copy_options::recursive);
    c.spoil(tree);
    const VerifyReport report = verify_folder(tree, public_key_);
    ASSERT_EQ(report.problems.size(), 1u) << testing::PrintToString(report.problems);
    EXPECT_NE(report.problems[0].find(c.said), std::string::npos) << report.problems[0];
    EXPECT_TRUE(verify_folder(tree).problems.empty()) << "without the key the statement is not looked at";
  }
}

TEST_F(VerifyTest, TheCommandTakesTheKeyOrItsFile) {
  auto run = [&](const std::string& key_option) {
    const std::string command = std::string("'") + CLIENT_PUBLISH + "' verify --tree '" + sound().string() + "' " +
                                key_option + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto other = SigningKey::generate();
  ASSERT_TRUE(other);
  EXPECT_EQ(run("--public-key " + public_key_), 0);
  EXPECT_EQ(run("--public-key-file '" + (dir_ / "update.pub").string() + "'"), 0);
  EXPECT_EQ(run("--public-key " + other->public_key_hex()), 1);
  EXPECT_NE(run("--public-key-file '" + (dir_ / "none.pub").string() + "'"), 0);
}

TEST_F(VerifyTest, AnUnreachableServerIsAProblem) {
  VerifyOptions options;
  options.url = "http://127.0.0.1:1";
  const VerifyReport report = verify_tree(options);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_NE(report.problems[0].find("the file list api/client/v3/filelist cannot be fetched"), std::string::npos)
      << report.problems[0];
}

}  // namespace
}  // namespace launcher::publish
