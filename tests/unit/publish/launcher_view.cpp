/*
 * Reads a published tree back for the tests, with its own parsing in place of the publisher's
 * code. A list is parsed with duplicate members refused, array records are turned into objects,
 * and each entry is checked before its values are taken. The address from such an entry can then
 * be mapped to a file of the tree by served_file, and that file unpacked by read_zip. An unusable
 * list fails the running test as well as returning nothing, while the other functions just return
 * nothing and leave the verdict to the caller.
 */
#include "launcher_view.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

namespace launcher::test {

using nlohmann::json;

namespace {

// The launcher's reader refuses a member that appears twice in one object.
json parse_without_duplicates(const std::string& text) {
  // A stack with one set of member names per open object. {"a":1,"b":{"a":2}} passes because the
  // inner object has its own set, while {"a":1,"a":2} throws at the second name; the parser alone
  // would accept it.
  std::vector<std::set<std::string>> seen;
  return json::parse(text, [&](int, json::parse_event_t event, json& value) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    if (event == json::parse_event_t::object_end) seen.pop_back();
    if (event == json::parse_event_t::key && !seen.back().insert(value.get<std::string>()).second) {
      throw std::runtime_error("duplicate field " + value.get<std::string>());
    }
    // Returning true keeps every value; the callback only watches the names go by.
    return true;
  });
}

// Works byte by byte. The unsigned cast matters: where char is signed, the bytes of a UTF-8 letter
// are negative and would be taken for control characters.
std::string sanitise(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      c = '_';
  }
  return text;
}

// True for signed and unsigned integers, but not for 1.0, which the parser stores as a
// floating-point number.
bool strict_int(const json& v) { return v.is_number_integer(); }

}  // namespace

std::optional<std::vector<LauncherListEntry>> read_list_as_launcher(const std::string& text) {
  json root;
  try {
    root = parse_without_duplicates(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the launcher cannot read the list: " << e.what();
    return std::nullopt;
  }
  if (!root.is_object() || !root.contains("zip_files") || !root["zip_files"].is_array()) {
    ADD_FAILURE() << "the list has no zip_files array";
    return std::nullopt;
  }
  std::vector<LauncherListEntry> entries;
  for (const json& listed : root["zip_files"]) {
    // A record may be written as an array of its members' values in order, the first `least` of
    // them present (all when 0).
    const auto as_object = [](const json& record, std::vector<const char*> names, std::size_t least = 0) {
      // A record that is already an object passes through unchanged, so both list forms share the
      // checks below.
      if (!record.is_array()) return record;
      // For original_file the minimum is 4, so four values leave sha256 absent and five include
      // it, while three or six throw. zip_file has no minimum given, so all four values must be
      // there, delta included.
      if (record.size() > names.size() || record.size() < (least == 0 ? names.size() : least))
        throw std::runtime_error("a record array of the wrong length");
      json object = json::object();
      for (std::size_t i = 0; i < record.size(); ++i) object[names[i]] = record[i];
      return object;
    };
    const json item = as_object(listed, {"zip_file", "original_file"});
    const json zip = as_object(item.at("zip_file"), {"url", "size", "version", "delta"});
    const json original = as_object(item.at("original_file"), {"name", "size", "crc32", "last_modified", "sha256"}, 4);
    LauncherListEntry e;
    // Types are tested before any value is taken, so a number written as a string fails the test
    // with the entry's text.
    if (!zip.at("url").is_string() || !zip.at("version").is_string() || !strict_int(zip.at("size")) ||
        !original.at("name").is_string() || !strict_int(original.at("size")) || !original.at("crc32").is_string() ||
        !strict_int(original.at("last_modified"))) {
      ADD_FAILURE() << "an entry has a member of the wrong type: " << item.dump();
      return std::nullopt;
    }
    e.url = zip.at("url").get<std::string>();
    e.version = zip.at("version").get<std::string>();
    e.package_size = zip.at("size").get<int64_t>();
    e.name = original.at("name").get<std::string>();
    e.file_size = original.at("size").get<int64_t>();
    e.last_modified = original.at("last_modified").get<int64_t>();
    const std::string crc = original.at("crc32").get<std::string>();
    // Only exactly eight hex digits count: "000000ff" gives 255, while "ff" leaves crc32 unset and
    // the entry is still returned.
    if (crc.size() == 8 && crc.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      e.crc32 = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
    }
    if (original.contains("sha256") && !original["sha256"].is_null()) {
      const json& sha = original["sha256"];
      // The launcher takes either letter case; the publisher writes lower case only.
      if (!sha.is_string() || sha.get<std::string>().size() != 64 ||
          sha.get<std::string>().find_first_not_of("0123456789abcdef") != std::string::npos) {
        ADD_FAILURE() << "an entry has a malformed sha256: " << item.dump();
        return std::nullopt;
      }
      e.sha256 = sha.get<std::string>();
    }
    // The folder separator is replaced too, so "maps/area0.dat" with version "7" becomes
    // "maps_area0.dat.7".
    e.key = sanitise(e.name) + "." + sanitise(e.version);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<std::string> announcement_field(const std::string& text, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const auto start = text.find(open);
  if (start == std::string::npos) return std::nullopt;
  // The closing tag is sought only after the opening one, so an earlier stray closing tag does no
  // harm.
  const auto end = text.find(close, start + open.size());
  if (end == std::string::npos) return std::nullopt;
  std::string value = text.substr(start + open.size(), end - start - open.size());
  // The ampersand comes last so that "&amp;lt;" ends as the text "&lt;"; decoded first, it would
  // go on to become "<".
  const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"},  {"&gt;", ">"},   {"&quot;", "\""},
                                                          {"&#39;", "'"}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t at; (at = value.find(from)) != std::string::npos;) value.replace(at, std::strlen(from), to);
  }
  const auto first = value.find_first_not_of(" \t\r\n"), last = value.find_last_not_of(" \t\r\n");
  // Trimming follows decoding. A tag holding only blanks gives an empty string, which stays
  // distinct from the nothing returned for an absent tag.
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

std::optional<std::filesystem::path> served_file(const std::filesystem::path& tree, const std::string& base_url,
                                                 const std::string& url) {
  // The slash is part of the prefix, so a base ending in "/tenant" does not match an address under
  // "/tenant2".
  if (!url.starts_with(base_url + "/")) return std::nullopt;
  std::string path = url.substr(base_url.size() + 1);
  // The query is cut before decoding, so an encoded question mark (%3F) stays part of the file
  // name. Without a query the whole path is kept.
  path = path.substr(0, path.find('?'));
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An escape needs two characters after the percent sign; a shorter tail is copied as it
    // stands. "%C3%BC" decodes to the two bytes of "ü".
    if (path[i] == '%' && i + 2 < path.size()) {
      decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return tree / decoded;
}

std::optional<std::vector<ZipEntryContent>> read_zip(const std::filesystem::path& archive_path) {
  int code = 0;
  // The consistency flag makes libzip compare the archive's headers with each other on opening,
  // which is stricter than a plain open.
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) return std::nullopt;
  std::vector<ZipEntryContent> entries;
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_file_t* file = nullptr;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) == nullptr) {
      zip_discard(archive);
      return std::nullopt;
    }
    // The name is copied into the entry here, because st.name points into memory the archive owns
    // and would dangle after zip_discard.
    ZipEntryContent e{st.name, st.crc, st.size, st.comp_method == ZIP_CM_DEFLATE, {}};
    char buffer[65536];
    // zip_fread gives 0 at the end of the entry and a negative value on an error, so both handles
    // are released before giving up.
    for (zip_int64_t got; (got = zip_fread(file, buffer, sizeof buffer)) != 0;) {
      if (got < 0) {
        zip_fclose(file);
        zip_discard(archive);
        return std::nullopt;
      }
      e.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    zip_fclose(file);
    entries.push_back(std::move(e));
  }
  // The archive was only read, so it is discarded rather than closed, which writes nothing back.
  zip_discard(archive);
  return entries;
}

}  // namespace launcher::test
