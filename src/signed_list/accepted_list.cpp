/*
 * Turns the launcher's record of an accepted file list into a small text document and back, and
 * works out the next record from the previous one. Loading is a bounded file read followed by the
 * strict parser; saving formats the record and replaces the file atomically. The two transition
 * functions touch no disk: after_acceptance widens the set of permitted library values while an
 * install is pending, and after_install narrows it to one at most. Neither lets the version go
 * down.
 */
#include "signed_list/accepted_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/file.h"

namespace launcher {

namespace {

constexpr std::string_view HEADER = "quillbeck accepted file list v1";
constexpr std::size_t SHA256_HEX_LENGTH = 64;
constexpr std::size_t VERSION_MAX_DIGITS = 16;

bool is_sha256_hex(std::string_view text) {
  return text.size() == SHA256_HEX_LENGTH &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::filesystem::path accepted_list_path(const std::filesystem::path& game_dir) {
  return game_dir / "Data" / "Launcher" / ACCEPTED_LIST_FILE;
}

std::string accepted_list_document(const AcceptedList& record) {
  std::string text = fmt::format("{}\nversion {}\n", HEADER, record.version);
  for (const std::string& value : record.library_sha256) text += fmt::format("library {}\n", value);
  return text;
}

// The closing line feed is demanded up front, so the search for '\n' in the loop succeeds each
// time and end + 1 stays within the text. Empty text fails the same test.
std::optional<AcceptedList> read_accepted_list(std::string_view text) {
  if (text.size() > ACCEPTED_LIST_MAX_BYTES || !text.ends_with('\n')) return std::nullopt;
  AcceptedList record;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line_number == 0) {
      if (line != HEADER) return std::nullopt;
    } else if (line_number == 1) {
      if (!line.starts_with("version ")) return std::nullopt;
      const std::string_view digits = line.substr(8);
      // Sixteen digits stay below 10^16, so the sum below cannot overflow 64 bits. "0" is taken,
      // while "007" and an empty value are refused, which leaves one spelling per number.
      if (digits.empty() || digits.size() > VERSION_MAX_DIGITS || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
      }
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        record.version = record.version * 10 + static_cast<uint64_t>(c - '0');
      }
    } else {
      if (!line.starts_with("library ") || !is_sha256_hex(line.substr(8))) return std::nullopt;
      if (record.library_sha256.size() >= ACCEPTED_LIBRARY_VALUES) return std::nullopt;
      record.library_sha256.emplace_back(line.substr(8));
    }
    ++line_number;
  }
  // A header alone is refused; header and version without library lines is a complete record.
  if (line_number < 2) return std::nullopt;
  return record;
}

std::optional<AcceptedList> load_accepted_list(const std::filesystem::path& game_dir) {
  auto bytes =
      platform::read_whole_file(accepted_list_path(game_dir), ACCEPTED_LIST_MAX_BYTES, platform::File::NO_FOLLOW);
  if (!bytes) return std::nullopt;
  return read_accepted_list(*bytes);
}

Result<void, std::error_code> save_accepted_list(const std::filesystem::path& game_dir, const AcceptedList& record) {
  const std::filesystem::path path = accepted_list_path(game_dir);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return unexpected(error);
  return platform::write_file_atomically(path, accepted_list_document(record));
}

AcceptedList after_acceptance(const std::optional<AcceptedList>& before, uint64_t version,
                              const std::optional<std::string>& library_sha256) {
  AcceptedList record = before.value_or(AcceptedList{});
  record.version = std::max(record.version, version);
  // Without an installed value there is nothing checked yet; the completed install sets one.
  if (!record.library_sha256.empty() && library_sha256 && is_sha256_hex(*library_sha256)) {
    auto& values = record.library_sha256;
    if (std::find(values.begin(), values.end(), *library_sha256) == values.end()) {
      values.push_back(*library_sha256);
      // With [A, B, C, D] held, adding E makes five values, and erasing index 1 leaves [A, C, D,
      // E]. A value already present keeps its place.
      if (values.size() > ACCEPTED_LIBRARY_VALUES) values.erase(values.begin() + 1);  // the installed one stays first
    }
  }
  return record;
}

AcceptedList after_install(const std::optional<AcceptedList>& before, uint64_t version,
                           const std::optional<std::string>& library_sha256) {
  AcceptedList record;
  // The higher version wins: 7 before and 5 now gives 7. Earlier library values are not carried
  // over, so a missing or malformed new value leaves the list empty.
  record.version = std::max(before ? before->version : 0, version);
  if (library_sha256 && is_sha256_hex(*library_sha256)) record.library_sha256.push_back(*library_sha256);
  return record;
}

}  // namespace launcher
