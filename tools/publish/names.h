#pragma once
// Listed names and the launcher's view of them: which names it refuses, how it folds letter case
// when it looks for duplicates, and the key that names a package (and the launcher's part file
// and job folder for it).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::publish {

// Versions are fixed-length hexadecimal digests, so the length of a key is known from the name.
inline constexpr std::size_t VERSION_LENGTH = 16;

// Why the launcher would refuse (or misplace) this listed name; nothing when it takes it as is.
// The name is a "/"-separated path relative to the game folder.
std::optional<std::string> name_problem(std::string_view name);

// Full Unicode lower-casing (root locale), the folding the launcher de-duplicates names with.
std::string unicode_lower(std::string_view text);

// Pairs of names that differ only in letter case, each pair in input order.
std::vector<std::pair<std::string, std::string>> case_duplicates(const std::vector<std::string>& names);

// "{sanitised name}.{sanitised version}", exactly as the launcher forms it.
std::string package_key(std::string_view name, std::string_view version);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, so a key can stand in a URL path.
std::string percent_encode(std::string_view text);

}  // namespace launcher::publish
