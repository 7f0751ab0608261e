#include "publish/file_list.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "delta/delta.h"
#include "publish/digest.h"

namespace launcher::publish {

using nlohmann::json;

std::string file_list_json(const std::vector<ListedFile>& files, const std::vector<RemovedEntry>& removed) {
  json entries = json::array();
  for (const ListedFile& f : files) {
    json zip_file = json::object();
    zip_file["url"] = f.package_url;
    zip_file["size"] = f.package_size;
    zip_file["version"] = f.version;
    if (!f.delta_index_url.empty()) {
      zip_file["delta"] = json{{"sig_url", f.delta_index_url},
                               {"data_offset", delta::PACK_HEADER_SIZE},
                               {"mode", std::string(delta::MODE)},
                               {"pack_url", f.delta_pack_url}};
    }
    json original = json::object();
    original["name"] = f.name;
    original["size"] = f.size;
    original["crc32"] = crc_hex(f.crc32);
    original["last_modified"] = f.last_modified;
    if (!f.sha256.empty()) original["sha256"] = f.sha256;
    entries.push_back(json{{"zip_file", std::move(zip_file)}, {"original_file", std::move(original)}});
  }
  json root = json::object();
  root["zip_files"] = std::move(entries);
  if (!removed.empty()) {
    json gone = json::array();
    for (const RemovedEntry& r : removed)
      gone.push_back(json{{"path", r.name}, {"crc32", crc_hex(r.crc32)}, {"size", r.size}});
    root["removed"] = std::move(gone);
  }
  return root.dump(1) + "\n";
}

namespace {

const json* member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

bool read_crc(const json& value, uint32_t& out) {
  if (!value.is_string()) return false;
  const std::string_view text = trim(value.get_ref<const std::string&>());
  if (text.empty() || text.size() > 8) return false;
  uint32_t crc = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    crc = crc << 4 | static_cast<uint32_t>(digit);
  }
  out = crc;
  return true;
}

bool is_sha256_hex(const json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::vector<RemovedEntry> read_removed_entries(std::string_view text) {
  std::vector<RemovedEntry> removed;
  const json root = json::parse(text, nullptr, false);
  if (!root.is_object()) return removed;
  const json* gone = member(root, "removed");
  if (gone == nullptr || !gone->is_array()) return removed;
  for (const json& e : *gone) {
    if (!e.is_object()) continue;
    const json* name = member(e, "path");
    const json* crc = member(e, "crc32");
    const json* size = member(e, "size");
    RemovedEntry r;
    if (name == nullptr || !name->is_string() || crc == nullptr || !read_crc(*crc, r.crc32) || size == nullptr ||
        !size->is_number_unsigned())
      continue;
    r.name = name->get<std::string>();
    r.size = size->get<uint64_t>();
    removed.push_back(std::move(r));
  }
  return removed;
}

Result<std::vector<ListedFile>, std::string> read_file_list(std::string_view text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  if (!root.is_object()) return unexpected(std::string("the list is not a JSON object"));
  std::vector<ListedFile> files;
  const json* entries = member(root, "zip_files");
  if (entries == nullptr) return files;
  if (!entries->is_array()) return unexpected(std::string("\"zip_files\" is not an array"));
  for (const json& entry : *entries) {
    if (!entry.is_object()) return unexpected(std::string("an entry is not an object"));
    const json* zip_file = member(entry, "zip_file");
    const json* original = member(entry, "original_file");
    if (zip_file == nullptr || original == nullptr || !zip_file->is_object() || !original->is_object()) continue;
    const json* url = member(*zip_file, "url");
    const json* name = member(*original, "name");
    if (url == nullptr || name == nullptr || !url->is_string() || !name->is_string() ||
        url->get_ref<const std::string&>().empty()) {
      continue;
    }
    ListedFile f;
    f.name = name->get<std::string>();
    f.package_url = url->get<std::string>();
    const json* version = member(*zip_file, "version");
    const json* package_size = member(*zip_file, "size");
    const json* size = member(*original, "size");
    const json* crc = member(*original, "crc32");
    const json* modified = member(*original, "last_modified");
    if (version == nullptr || !version->is_string() || size == nullptr || !size->is_number_unsigned() ||
        modified == nullptr || !modified->is_number_integer() || crc == nullptr || !read_crc(*crc, f.crc32)) {
      return unexpected("the entry for " + f.name + " is incomplete");
    }
    f.version = version->get<std::string>();
    f.size = size->get<uint64_t>();
    f.last_modified = modified->get<int64_t>();
    if (package_size != nullptr && package_size->is_number_unsigned()) f.package_size = package_size->get<uint64_t>();
    // Launchers refuse a list with a malformed digest; a list of ours never has one.
    if (const json* sha256 = member(*original, "sha256"); sha256 != nullptr) {
      if (!is_sha256_hex(*sha256)) return unexpected("the entry for " + f.name + " has a malformed sha256");
      f.sha256 = ascii_lower(sha256->get<std::string>());
    }
    if (const json* d = member(*zip_file, "delta"); d != nullptr && d->is_object()) {
      const json* sig = member(*d, "sig_url");
      const json* pack = member(*d, "pack_url");
      const json* mode = member(*d, "mode");
      if (sig != nullptr && pack != nullptr && mode != nullptr && sig->is_string() && pack->is_string() &&
          *mode == std::string(delta::MODE)) {
        f.delta_index_url = sig->get<std::string>();
        f.delta_pack_url = pack->get<std::string>();
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace launcher::publish
