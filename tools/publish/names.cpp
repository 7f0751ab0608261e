#include "publish/names.h"

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <unordered_map>

#include "common/text.h"

namespace launcher::publish {

namespace {

// Every part of a path is one file or folder name, which file systems hold to 255 bytes. (The
// launcher names its part files and job folders by a digest, so the length of a key is no limit.)
constexpr std::size_t MAX_FILE_NAME = 255;

// The launcher's own files directly in the game folder, which it refuses to take from a package:
// its executable under the names it goes by, its lock, its start-up log and the staging markers.
constexpr std::string_view LAUNCHER_OWN_NAMES[] = {"client",    "client.exe", "launcher",     ".client.lock",
                                                   "error.log", ".complete",  ".complete.tmp"};
// The branding cache folder, with everything in it.
constexpr std::string_view BRANDING_CACHE = "data/launcher";

std::vector<std::string_view> split_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string sanitise(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|') {
      c = '_';
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> name_problem(std::string_view name) {
  if (!is_valid_utf8(name)) return "is not valid UTF-8";
  if (trim(name).empty()) return "is empty";
  if (name.front() == '/' || name.front() == '\\') return "is an absolute path";
  // The launcher treats a backslash as a separator too, so such a name would land elsewhere.
  if (name.find('\\') != std::string_view::npos)
    return "contains a backslash, which the launcher reads as a folder separator";
  const auto parts = split_parts(name);
  for (std::string_view part : parts) {
    if (part == "..") return "leaves the game folder (\"..\")";
    if (part.empty() || part == ".") return "is not a plain relative path (empty or \".\" part)";
    if (part.find(':') != std::string_view::npos) return "contains a colon (a drive or stream name)";
  }
  if (ascii_iequals(parts.front(), "_update")) return "lies in the launcher's staging folder \"_update\"";
  for (std::string_view part : parts) {
    if (part.size() > MAX_FILE_NAME)
      return fmt::format("has a part of {} bytes, more than a file name holds", part.size());
  }
  // Folded as the launcher folds names when it compares them.
  const std::string folded = unicode_lower(name);
  for (std::string_view own : LAUNCHER_OWN_NAMES) {
    if (folded == own) return fmt::format("is the launcher's own file \"{}\"", name);
  }
  if (folded == BRANDING_CACHE || folded.starts_with(std::string(BRANDING_CACHE) + "/")) {
    return "lies in the launcher's branding cache \"Data/Launcher\"";
  }
  return std::nullopt;
}

std::string unicode_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8(nullptr, 0, &wide_length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_lower(text);
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(text);

  std::u16string lower(wide.size() + 8, u'\0');
  for (int round = 0; round < 2; ++round) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                   static_cast<int32_t>(wide.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower(text);
    lower.resize(static_cast<std::size_t>(n));
    break;
  }

  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_length, lower.data(), static_cast<int32_t>(lower.size()), &status);
  std::string out(static_cast<std::size_t>(out_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_length, nullptr, lower.data(), static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(text);
  return out;
}

std::vector<std::pair<std::string, std::string>> case_duplicates(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> duplicates;
  std::unordered_map<std::string, std::size_t> first_by_folded;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto [it, inserted] = first_by_folded.emplace(unicode_lower(names[i]), i);
    if (!inserted) duplicates.emplace_back(names[it->second], names[i]);
  }
  return duplicates;
}

std::string package_key(std::string_view name, std::string_view version) {
  return sanitise(name) + "." + sanitise(version);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace launcher::publish
