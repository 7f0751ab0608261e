#include "publish/file_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "publish/digest.h"
#include "updater/file_list.h"

namespace launcher::publish {

using nlohmann::json;

namespace {

constexpr const char* OVER_LIMIT_TEXT =
    "the file list would be {} bytes, more than the {} bytes launchers read: players would never update. Publish "
    "fewer files, or shorter names or a shorter --base-url";
constexpr const char* REFUSED_TEXT = "launchers would refuse the file list ({}): players would never update";
constexpr const char* LOST_ENTRIES_TEXT =
    "launchers would read {} of the file list's {} entries and {} of its {} removals: players would never get the "
    "rest";

// Member names in the order of their values in the compact form.
constexpr std::array<const char*, 2> ITEM_MEMBERS = {"zip_file", "original_file"};
constexpr std::array<const char*, 4> ZIP_FILE_MEMBERS = {"url", "size", "version", "delta"};
constexpr std::array<const char*, 4> ORIGINAL_FILE_MEMBERS = {"name", "size", "crc32", "last_modified"};

template <std::size_t N>
json record(const std::array<const char*, N>& names, const std::array<json, N>& values, ListForm form) {
  if (form == ListForm::Arrays) return json(values);  // every value, nulls too: the launcher wants them all
  json object = json::object();
  for (std::size_t i = 0; i < N; ++i) {
    if (!values[i].is_null()) object[names[i]] = values[i];
  }
  return object;
}

json entry_json(const ListedFile& f, ListForm form) {
  json zip_file =
      record(ZIP_FILE_MEMBERS, std::array<json, 4>{f.package_url, f.package_size, f.version, nullptr}, form);
  json original =
      record(ORIGINAL_FILE_MEMBERS, std::array<json, 4>{f.name, f.size, crc_hex(f.crc32), f.last_modified}, form);
  return record(ITEM_MEMBERS, std::array<json, 2>{std::move(zip_file), std::move(original)}, form);
}

json removed_json(const std::vector<RemovedEntry>& removed) {
  json gone = json::array();
  for (const RemovedEntry& r : removed)
    gone.push_back(json{{"path", r.name}, {"crc32", crc_hex(r.crc32)}, {"size", r.size}});
  return gone;
}

// One entry a line: short, and still readable in a diff between two publishes.
std::string compact_list(const std::vector<ListedFile>& files, const std::vector<RemovedEntry>& removed) {
  std::string out = "{\"zip_files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += entry_json(files[i], ListForm::Arrays).dump();
  }
  out += "\n]";
  if (!removed.empty()) out += ",\n\"removed\":" + removed_json(removed).dump();
  out += "}\n";
  return out;
}

}  // namespace

std::string file_list_json(const std::vector<ListedFile>& files, const std::vector<RemovedEntry>& removed,
                           ListForm form) {
  if (form == ListForm::Arrays) return compact_list(files, removed);
  json entries = json::array();
  for (const ListedFile& f : files) entries.push_back(entry_json(f, ListForm::Objects));
  json root = json::object();
  root["zip_files"] = std::move(entries);
  if (!removed.empty()) root["removed"] = removed_json(removed);
  return root.dump(1) + "\n";
}

std::string published_file_list(const std::vector<ListedFile>& files, const std::vector<RemovedEntry>& removed,
                                uint64_t compact_above) {
  std::string text = file_list_json(files, removed, ListForm::Objects);
  if (text.size() > compact_above) text = file_list_json(files, removed, ListForm::Arrays);
  return text;
}

std::optional<std::string> launcher_refusal(std::string_view text, std::size_t files, std::size_t removed) {
  if (text.size() > LAUNCHER_LIST_LIMIT) return fmt::format(OVER_LIMIT_TEXT, text.size(), LAUNCHER_LIST_LIMIT);
  const auto jobs = launcher::read_file_list_jobs(text);
  if (!jobs) return fmt::format(REFUSED_TEXT, jobs.error());
  const auto removals =
      static_cast<std::size_t>(std::count_if(jobs->begin(), jobs->end(), [](const auto& j) { return j.removed; }));
  if (jobs->size() - removals != files || removals != removed)
    return fmt::format(LOST_ENTRIES_TEXT, jobs->size() - removals, files, removals, removed);
  return std::nullopt;
}

namespace {

const json* member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A record in the compact form, as the object it stands for (values beyond the names are ignored).
template <std::size_t N>
json as_object(const json& value, const std::array<const char*, N>& names) {
  if (!value.is_array()) return value;
  json object = json::object();
  for (std::size_t i = 0; i < N && i < value.size(); ++i) object[names[i]] = value[i];
  return object;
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
  for (const json& listed : *entries) {
    const json entry = as_object(listed, ITEM_MEMBERS);
    if (!entry.is_object()) return unexpected(std::string("an entry is not an object"));
    const json* zip_member = member(entry, "zip_file");
    const json* original_member = member(entry, "original_file");
    if (zip_member == nullptr || original_member == nullptr) continue;
    const json zip_record = as_object(*zip_member, ZIP_FILE_MEMBERS);
    const json original_record = as_object(*original_member, ORIGINAL_FILE_MEMBERS);
    const json* zip_file = &zip_record;
    const json* original = &original_record;
    if (!zip_file->is_object() || !original->is_object()) continue;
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
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace launcher::publish
