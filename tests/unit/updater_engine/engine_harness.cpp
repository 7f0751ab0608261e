/*
 * Turns package specs into zip archives served over HTTP plus the job listings that match them,
 * and starts engine runs over those listings. Adding a package also appends its job, so tests can
 * index the job list by call order and alter an entry before the run. Both run forms end in the
 * same engine call, which uses the harness's current reporter, counters and stop source.
 */
#include "engine_harness.h"

#include "zip_builder.h"

namespace launcher::test {

namespace {
std::string key_part(std::string text) {
  for (char& c : text) {
    // The cast matters where char is signed: UTF-8 bytes above 0x7f would compare as negative and
    // be replaced too. "sub/b.dat" becomes "sub_b.dat".
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20)
      c = '_';
  }
  return text;
}
}  // namespace

DownloadJob EngineHarness::job_for(const PackageSpec& spec, const std::string& package) const {
  DownloadJob job;
  job.name = spec.name;
  job.url = server.url(package_path(spec)) + "?v=" + spec.version;
  job.key = key_part(spec.name) + "." + key_part(spec.version);
  job.version = spec.version;
  job.crc32 = crc32_of(spec.main_data);
  job.file_size = static_cast<int64_t>(spec.main_data.size());
  job.last_modified = spec.last_modified;
  // Zero means the list gives no package size; the file size then stands in for it in the planned
  // total.
  job.package_size = spec.list_package_size ? static_cast<int64_t>(package.size()) : 0;
  job.listed_package_size = job.package_size;
  return job;
}

std::string EngineHarness::add_package(const PackageSpec& spec) {
  std::vector<ZipEntry> entries = {{spec.name, spec.main_data}};
  entries.insert(entries.end(), spec.extra_entries.begin(), spec.extra_entries.end());
  std::string package = make_zip(entries);
  server.serve_body(package_path(spec), package);
  jobs.push_back(job_for(spec, package));
  return package;
}

EngineOutcome EngineHarness::run(const std::vector<DownloadJob>& list) {
  return run_result(Result<std::vector<DownloadJob>, JobError>(list));
}

EngineOutcome EngineHarness::run_result(Result<std::vector<DownloadJob>, JobError> list) {
  return run_update_engine({.file_list = std::move(list),
                            .client = client,
                            .game_dir = game.path(),
                            .base_url = server.base_url(),
                            .reporter = *reporter,
                            .counters = counters,
                            .stop = stop.get_token(),
                            .decimal_separator = ",",
                            .executable_name = "client",
                            .require_listed_entries = require_listed_entries});
}

std::string noise(std::size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // Adding 1 lets seed 0 start from 1, since a zero state would stay zero through the shifts.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace launcher::test
