#pragma once
// One game folder, one package server and one engine run at a time, as the session would use
// them, with everything the run reported recorded.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "recording_reporter.h"
#include "temp_dir.h"
#include "test_server.h"
#include "updater/download_job.h"
#include "updater/engine.h"
#include "updater/staging.h"
#include "zip_builder.h"

namespace launcher::test {

struct PackageSpec {
  PackageSpec(std::string name_, std::string main_data_, std::vector<ZipEntry> extra_entries_ = {},
              int64_t last_modified_ = 1'650'000'000, std::string version_ = "1", bool list_package_size_ = true)
      : name(std::move(name_)),
        main_data(std::move(main_data_)),
        extra_entries(std::move(extra_entries_)),
        last_modified(last_modified_),
        version(std::move(version_)),
        list_package_size(list_package_size_) {}

  std::string name;  // listed name of the main file
  std::string main_data;
  std::vector<ZipEntry> extra_entries;  // companions (or anything else the archive should hold)
  int64_t last_modified;
  std::string version;
  bool list_package_size;
};

class EngineHarness {
 public:
  // The package archive for a spec, also served at package_path(spec).
  std::string add_package(const PackageSpec& spec);
  // A listed job whose package is served by some other means (a custom handler).
  DownloadJob job_for(const PackageSpec& spec, const std::string& package) const;
  static std::string package_path(const PackageSpec& spec) { return "/pkg/" + spec.name + ".zip"; }
  // Where the run keeps a job's staging folder, or with `suffix` ".zip.part" its part file (in the
  // staging name's shard folder).
  std::filesystem::path staged(std::string_view name, std::string_view version, std::string_view suffix = "") const {
    const std::string staging = staging_name_of(name, version);
    return game / "_update" / staging_shard_of(staging) / (staging + std::string(suffix));
  }

  EngineOutcome run(const std::vector<DownloadJob>& jobs);
  EngineOutcome run_result(Result<std::vector<DownloadJob>, JobError> list);

  // Fresh recorder and counters for a further run in the same folder.
  void next_run() {
    reporter = std::make_unique<RecordingReporter>();
    counters.reset();
    stop = std::stop_source();
  }

  std::vector<DownloadJob> jobs;  // what add_package produced, in order
  TempDir game;
  TestServer server;
  TestServer second_server;  // another host; like `server`, it outlives the client's idle connections
  HttpClient client;
  std::unique_ptr<RecordingReporter> reporter = std::make_unique<RecordingReporter>();
  ProgressCounters counters;
  std::stop_source stop;                // the session's
  bool require_listed_entries = false;  // as in a build with an update key
};

// Incompressible bytes of that length.
std::string noise(std::size_t size, uint32_t seed);

}  // namespace launcher::test
