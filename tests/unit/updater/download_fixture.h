#pragma once
// A staging folder, a client and counters for download tests.

#include <random>
#include <stop_token>
#include <string>

#include "net/http_client.h"
#include "temp_dir.h"
#include "updater/download.h"

namespace launcher::test {

inline std::string package_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

struct DownloadFixture {
  DownloadFixture() = default;
  explicit DownloadFixture(HttpClientSettings settings) : client(settings) {}

  TempDir dir;
  HttpClient client;
  ProgressCounters counters;
  std::stop_source stop;

  std::filesystem::path staging() const { return dir / "_update"; }

  DownloadJob job(std::string url, int64_t package_size = 0) {
    DownloadJob j;
    j.name = "maps/area0.dat";
    j.url = std::move(url);
    j.key = "maps_area0.dat.7";
    j.part_path = staging() / "maps_area0.dat.7.zip.part";
    j.package_size = package_size;
    j.listed_package_size = package_size;
    j.total_bytes = package_size;
    counters.total_download_bytes += static_cast<uint64_t>(package_size);
    return j;
  }

  // A part file left by an earlier run, counted as the scheduler counts it.
  void leave_part(DownloadJob& j, const std::string& content) {
    std::filesystem::create_directories(staging());
    write_file(j.part_path, content);
    j.downloaded = static_cast<int64_t>(content.size());
    counters.downloaded_bytes += content.size();
  }

  Result<void, JobError> download(DownloadJob& j) { return download_package(j, client, counters, stop.get_token()); }
  // The same, offering to take the package into memory.
  Result<void, JobError> download_held(DownloadJob& j, std::string& held) {
    return download_package(j, client, counters, stop.get_token(), nullptr, {}, &held);
  }
};

}  // namespace launcher::test
