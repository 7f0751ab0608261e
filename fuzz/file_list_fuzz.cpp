// libs: updater nlohmann_json::nlohmann_json
// The file-list reader on arbitrary bytes. Beyond not crashing: a document it accepts must be JSON
// that an independent reader accepts too, and its jobs must have keys that name one plain file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/text.h"
#include "updater/file_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto root = launcher::read_file_list(text);
  const auto streamed = launcher::read_file_list_jobs(text);  // the launcher's one-pass reading
  if (!root) {
    if (root.error().empty()) std::abort();  // every refusal says why
    if (streamed || streamed.error() != root.error()) std::abort();
    return 0;
  }
  if (launcher::is_valid_utf8(text) && !nlohmann::json::accept(text)) std::abort();
  const auto jobs = launcher::jobs_from_file_list(*root);
  if (!streamed || streamed->size() != jobs.size()) std::abort();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& a = jobs[i];
    const auto& b = (*streamed)[i];
    if (a.name != b.name || a.url != b.url || a.key != b.key || a.crc32 != b.crc32 || a.file_size != b.file_size ||
        a.last_modified != b.last_modified || a.package_size != b.package_size || a.removed != b.removed ||
        a.sha256 != b.sha256 || a.delta != b.delta)
      std::abort();
  }
  for (const auto& job : jobs) {
    if (job.removed) continue;  // a removal names a path only: nothing is fetched or staged for it
    for (const char c : job.key) {
      if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    if (job.url.find("v=") == std::string::npos) std::abort();
  }
  return 0;
}
