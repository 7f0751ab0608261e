/*
 * Sets up the update server's answers for a test. serve_game chains the two main steps:
 * serve_packages registers one package per file and returns the list's text, and serve_list signs
 * and serves that text. The launcher announcement is registered separately, so a test can combine
 * any announcement with any game.
 */
#include "game_fixture.h"

#include <fmt/format.h>

#include <chrono>

#include "signing.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace launcher::test {

std::vector<GameFile> standard_game() {
  std::string tiles;
  for (int i = 0; i < 5000; ++i) tiles += fmt::format("tile {:05} grass water stone\n", i);
  return {{"zarn.dylib", read_file(DEMO_GAME_LIBRARY)}, {"tiledata.mul", tiles}};
}

std::string serve_packages(TestServer& server, const std::vector<GameFile>& files, PackageReply package_reply) {
  std::string items;
  for (const GameFile& f : files) {
    const std::string path = "/packages/" + f.name + ".zip";
    // The list below always describes f.content, so a custom package makes the list and the
    // package disagree on purpose. The shared pointer keeps the bytes alive for the handler.
    auto zip = std::make_shared<std::string>(
        make_zip(f.package.empty() ? std::vector<ZipEntry>{{f.name, f.content}} : f.package));
    if (!items.empty()) items += ",";
    // Doubled braces are literal braces to fmt; the size in zip_file is the packed length, the one
    // in original_file the unpacked length.
    items += fmt::format(R"({{"zip_file":{{"url":"{}","size":{},"version":"1"}},)"
                         R"("original_file":{{"name":"{}","size":{},"crc32":"{:08x}","last_modified":{},)"
                         R"("sha256":"{}"}}}})",
                         server.url(path), zip->size(), f.name, f.content.size(), crc32_of(f.content), f.last_modified,
                         sha256_hex(f.content));
    server.serve(path, [zip, package_reply](const SeenRequest& r) {
      return package_reply ? package_reply(r, *zip) : range_reply(r, *zip);
    });
  }
  return R"({"zip_files":[)" + items + "]}";
}

uint64_t unix_seconds_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void serve_list(TestServer& server, std::string list, const ListSigning& signing) {
  if (signing.sign) {
    const uint64_t now = unix_seconds_now();
    const uint64_t version = signing.version != 0 ? signing.version : now;
    // Signed arithmetic lets a negative valid_seconds put the expiry in the past: 1700000000 with
    // -60 gives 1699999940.
    const uint64_t expires = static_cast<uint64_t>(static_cast<int64_t>(now) + signing.valid_seconds);
    // The statement is made from the exact text served, so this must happen before the list is
    // moved away below. Without signing, no statement is registered here.
    server.serve_body("/api/client/v3/filelist.sig", file_list_statement(list, version, expires, signing.private_key));
  }
  auto shared = std::make_shared<std::string>(std::move(list));
  server.serve("/api/client/v3/filelist", [shared](const SeenRequest&) {
    Reply r = Reply::ok(*shared);
    r.content_type = "application/json";
    return r;
  });
}

void serve_game(TestServer& server, const std::vector<GameFile>& files, PackageReply package_reply,
                const ListSigning& signing) {
  serve_list(server, serve_packages(server, files, std::move(package_reply)), signing);
}

void serve_announcement(TestServer& server, std::string body, int status) {
  auto shared = std::make_shared<std::string>(std::move(body));
  server.serve("/api/client/v3/updater", [shared, status](const SeenRequest&) {
    Reply r = Reply::ok(*shared);
    r.status = status;
    r.content_type = "application/xml";
    return r;
  });
}

std::string announcement(std::string_view version, std::string_view url, std::string_view extra) {
  // Nothing is escaped, so callers pass a URL with & already written as &amp;, and `extra` as
  // complete tags.
  return fmt::format("<?xml version=\"1.0\"?>\n<launcher>\n  <version>{}</version>\n  <url>{}</url>\n{}</launcher>\n",
                     version, url, extra);
}

void install_files(const std::filesystem::path& dir, const std::vector<GameFile>& files) {
  for (const GameFile& f : files) write_file(dir / f.name, f.content);
}

}  // namespace launcher::test
