/*
 * Turns listed files and removals into the JSON list and parses such a list back. For writing,
 * entry_json builds nested records in either named or positional form, and published_file_list
 * picks the form by the size of the text. launcher_refusal then runs finished text through the
 * launcher's reader and compares the result with what was meant. For reading, positional records
 * are first turned into named ones, so both forms share one path. Writer and reader use the same
 * member arrays, whose order is therefore part of the format: moving a name would misread lists
 * already published.
 */
#include "publish/file_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "delta/delta.h"
#include "publish/digest.h"
#include "updater/file_list.h"

namespace launcher::publish {

using nlohmann::json;

namespace {

constexpr const char* OVER_LIMIT_TEXT =
    "the file list would be {} bytes, more than the {} bytes launchers read: players would never update. Publish "
    "fewer files, or shorter names or a shorter --base-url";
constexpr const char* REFUSED_TEXT = "launchers would refuse the file list ({}): players would never update";
// Filled in this order: entries read, entries given, removals read, removals given.
constexpr const char* LOST_ENTRIES_TEXT =
    "launchers would read {} of the file list's {} entries and {} of its {} removals: players would never get the "
    "rest";
constexpr const char* RENAMED_ENTRY_TEXT = "launchers would read the file list's entry for {} as {}";
constexpr const char* LOST_FACT_TEXT = "launchers would read the file list's entry for {} without its {}";

// Member names in the order of their values in the compact form.
constexpr std::array<const char*, 2> ITEM_MEMBERS = {"zip_file", "original_file"};
constexpr std::array<const char*, 4> ZIP_FILE_MEMBERS = {"url", "size", "version", "delta"};
// The reader here uses the two URLs and the mode, but not data_offset.
constexpr std::array<const char*, 4> DELTA_MEMBERS = {"sig_url", "data_offset", "mode", "pack_url"};
// "sha256" came after the others: launchers take the compact form's records without it too.
constexpr std::array<const char*, 5> ORIGINAL_FILE_MEMBERS = {"name", "size", "crc32", "last_modified", "sha256"};

// In the compact form the first `least` values are written even when null (the launcher wants them
// all); a null after those is left out.
template <std::size_t N>
json record(const std::array<const char*, N>& names, const std::array<json, N>& values, ListForm form,
            std::size_t least = N) {
  if (form == ListForm::Arrays) {
    // Only trailing nulls can go, since a value's position is its name. With N = 5, least = 4 and
    // a null last value, count drops from 5 to 4 and stops there; a null further in stays as a
    // placeholder.
    std::size_t count = N;
    while (count > least && values[count - 1].is_null()) --count;
    json array = json::array();
    for (std::size_t i = 0; i < count; ++i) array.push_back(values[i]);
    return array;
  }
  json object = json::object();
  for (std::size_t i = 0; i < N; ++i) {
    // Leaving a null out loses nothing: member() treats an absent value and a null one alike.
    if (!values[i].is_null()) object[names[i]] = values[i];
  }
  return object;
}

json entry_json(const ListedFile& f, ListForm form) {
  // Without an index URL this stays null: the compact record then ends in a null fourth value, and
  // the object form has no "delta" member.
  json delta = nullptr;
  if (!f.delta_index_url.empty()) {
    delta = record(
        DELTA_MEMBERS,
        std::array<json, 4>{f.delta_index_url, delta::PACK_HEADER_SIZE, std::string(delta::MODE), f.delta_pack_url},
        form);
  }
  json zip_file =
      record(ZIP_FILE_MEMBERS, std::array<json, 4>{f.package_url, f.package_size, f.version, std::move(delta)}, form);
  json sha256 = f.sha256.empty() ? json(nullptr) : json(f.sha256);
  // The least of 4 lets only the SHA-256 be dropped from a compact record.
  json original =
      record(ORIGINAL_FILE_MEMBERS,
             std::array<json, 5>{f.name, f.size, crc_hex(f.crc32), f.last_modified, std::move(sha256)}, form, 4);
  return record(ITEM_MEMBERS, std::array<json, 2>{std::move(zip_file), std::move(original)}, form);
}

// Removals are objects in both list forms, and read_removed_entries accepts nothing else.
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
    // The separator goes before an entry, so no comma trails the last one; with no files the array
    // is just a line break, still valid JSON.
    out += i == 0 ? "\n" : ",\n";
    // dump() throws on strings that are not valid UTF-8, so names and URLs must be.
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
  // A text of exactly compact_above bytes keeps the object form. The compact text is returned
  // whatever its size; launcher_refusal is where the launcher's limit is checked.
  if (text.size() > compact_above) text = file_list_json(files, removed, ListForm::Arrays);
  return text;
}

std::optional<std::string> launcher_refusal(std::string_view text, const std::vector<ListedFile>& files,
                                            std::size_t removed) {
  // Checked first, so an oversized text is never parsed.
  if (text.size() > LAUNCHER_LIST_LIMIT) return fmt::format(OVER_LIMIT_TEXT, text.size(), LAUNCHER_LIST_LIMIT);
  const auto jobs = launcher::read_file_list_jobs(text);
  if (!jobs) return fmt::format(REFUSED_TEXT, jobs.error());
  const auto removals =
      static_cast<std::size_t>(std::count_if(jobs->begin(), jobs->end(), [](const auto& j) { return j.removed; }));
  // Both counts must match before the loop below, which indexes the jobs by file position. For 3
  // files and 1 removal the reader must give 4 jobs, 1 of them removed: 4 - 1 = 3.
  if (jobs->size() - removals != files.size() || removals != removed)
    return fmt::format(LOST_ENTRIES_TEXT, jobs->size() - removals, files.size(), removals, removed);
  // The entries come first, in list order; the removals follow them.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ListedFile& f = files[i];
    const DownloadJob& job = (*jobs)[i];
    if (job.name != f.name) return fmt::format(RENAMED_ENTRY_TEXT, f.name, job.name);
    // Compared as parsed digests, not as text. A file listed without a digest has none to lose and
    // skips this.
    if (!f.sha256.empty() && job.sha256 != launcher::parse_sha256_hex(f.sha256))
      return fmt::format(LOST_FACT_TEXT, f.name, "SHA-256");
    if (!f.delta_index_url.empty() &&
        (!job.delta || job.delta->index_url != f.delta_index_url || job.delta->pack_url != f.delta_pack_url))
      return fmt::format(LOST_FACT_TEXT, f.name, "delta files");
  }
  return std::nullopt;
}

namespace {

// The pointer leads into `object`, which must outlive it; pass a named value, not a temporary.
const json* member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A record in the compact form, as the object it stands for (values beyond the names are ignored).
template <std::size_t N>
json as_object(const json& value, const std::array<const char*, N>& names) {
  // Anything but an array comes back as it is, so callers must still check for an object. A short
  // array leaves its last names unset: four values for ORIGINAL_FILE_MEMBERS give no "sha256".
  if (!value.is_array()) return value;
  json object = json::object();
  for (std::size_t i = 0; i < N && i < value.size(); ++i) object[names[i]] = value[i];
  return object;
}

// Takes one to eight digits of either case, with blanks around them trimmed, and sets `out` only
// on success.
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
    // Each digit shifts the earlier ones up four bits: "1f" gives 1, then 1 * 16 + 15 = 31. Eight
    // digits fill the 32 bits exactly, so the length check above keeps any from being shifted out.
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
  // Parsing without exceptions gives a discarded value for bad JSON, which is not an object, so
  // the result is simply empty.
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
    // The null checks come before each use, and read_crc fills r.crc32 as part of the test. A
    // negative or fractional size is not an unsigned number and skips the entry.
    if (name == nullptr || !name->is_string() || crc == nullptr || !read_crc(*crc, r.crc32) || size == nullptr ||
        !size->is_number_unsigned())
      continue;
    r.name = name->get<std::string>();
    r.size = size->get<uint64_t>();
    removed.push_back(std::move(r));
  }
  return removed;
}

// Broken input has two outcomes: an entry without a usable name or package URL is skipped, while
// one that has both but lacks other required facts fails the whole list.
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
  // A list without entries is valid and gives an empty result, not an error.
  if (entries == nullptr) return files;
  if (!entries->is_array()) return unexpected(std::string("\"zip_files\" is not an array"));
  for (const json& listed : *entries) {
    const json entry = as_object(listed, ITEM_MEMBERS);
    if (!entry.is_object()) return unexpected(std::string("an entry is not an object"));
    const json* zip_member = member(entry, "zip_file");
    const json* original_member = member(entry, "original_file");
    if (zip_member == nullptr || original_member == nullptr) continue;
    // These named copies own the values that the member() pointers below lead into, so they must
    // live until the entry is done.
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
    // The size must be unsigned, but last_modified may be negative, for a time before 1970.
    if (version == nullptr || !version->is_string() || size == nullptr || !size->is_number_unsigned() ||
        modified == nullptr || !modified->is_number_integer() || crc == nullptr || !read_crc(*crc, f.crc32)) {
      return unexpected("the entry for " + f.name + " is incomplete");
    }
    f.version = version->get<std::string>();
    f.size = size->get<uint64_t>();
    f.last_modified = modified->get<int64_t>();
    // The package size is optional and stays 0 when absent or not an unsigned number.
    if (package_size != nullptr && package_size->is_number_unsigned()) f.package_size = package_size->get<uint64_t>();
    // Launchers refuse a list with a malformed digest; a list of ours never has one.
    if (const json* sha256 = member(*original, "sha256"); sha256 != nullptr) {
      if (!is_sha256_hex(*sha256)) return unexpected("the entry for " + f.name + " has a malformed sha256");
      // Either case is accepted above; lower case here keeps comparisons with freshly computed
      // digests exact.
      f.sha256 = ascii_lower(sha256->get<std::string>());
    }
    const json* listed_delta = member(*zip_file, "delta");
    // Without a "delta" member `d` is null, not an object, and the block is skipped.
    if (const json d = listed_delta ? as_object(*listed_delta, DELTA_MEMBERS) : json(); d.is_object()) {
      const json* sig = member(d, "sig_url");
      const json* pack = member(d, "pack_url");
      const json* mode = member(d, "mode");
      // With another mode or a missing URL the file stays listed without delta files. Both URLs
      // are set together, so one is never filled from a descriptor that lacks the other.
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
