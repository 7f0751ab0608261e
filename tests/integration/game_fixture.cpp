#include "game_fixture.h"

#include <fmt/format.h>

#include "signing.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace launcher::test {

std::vector<GameFile> standard_game() {
  std::string tiles;
  for (int i = 0; i < 5000; ++i) tiles += fmt::format("tile {:05} grass water stone\n", i);
  return {{"zarn.dylib", read_file(DEMO_GAME_LIBRARY)}, {"tiledata.mul", tiles}};
}

void serve_game(TestServer& server, const std::vector<GameFile>& files,
                std::function<Reply(const SeenRequest&, const std::string& zip)> package_reply) {
  std::string items;
  for (const GameFile& f : files) {
    const std::string path = "/packages/" + f.name + ".zip";
    auto zip = std::make_shared<std::string>(
        make_zip(f.package.empty() ? std::vector<ZipEntry>{{f.name, f.content}} : f.package));
    if (!items.empty()) items += ",";
    items += fmt::format(R"({{"zip_file":{{"url":"{}","size":{},"version":"1"}},)"
                         R"("original_file":{{"name":"{}","size":{},"crc32":"{:08x}","last_modified":{},)"
                         R"("sha256":"{}"}}}})",
                         server.url(path), zip->size(), f.name, f.content.size(), crc32_of(f.content), f.last_modified,
                         sha256_hex(f.content));
    server.serve(path, [zip, package_reply](const SeenRequest& r) {
      return package_reply ? package_reply(r, *zip) : range_reply(r, *zip);
    });
  }
  auto list = std::make_shared<std::string>(R"({"zip_files":[)" + items + "]}");
  server.serve("/api/client/v3/filelist", [list](const SeenRequest&) {
    Reply r = Reply::ok(*list);
    r.content_type = "application/json";
    return r;
  });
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
  return fmt::format("<?xml version=\"1.0\"?>\n<launcher>\n  <version>{}</version>\n  <url>{}</url>\n{}</launcher>\n",
                     version, url, extra);
}

void install_files(const std::filesystem::path& dir, const std::vector<GameFile>& files) {
  for (const GameFile& f : files) write_file(dir / f.name, f.content);
}

}  // namespace launcher::test
