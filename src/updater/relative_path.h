#pragma once
// Listed names and archive entry names become paths only through these checks, so nothing the
// server sends can point outside the folder it is resolved against or into the staging folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct ResolvedPath {
  std::string relative;        // parts joined with "/"
  std::filesystem::path full;  // base joined with `relative`
};

// Splits at "/" and "\", drops empty and "." parts; nothing when a part is ".." or holds a colon,
// or when no part remains.
std::optional<std::vector<std::string>> normalized_parts(std::string_view name);

// Nothing when the name is blank, starts with a separator, fails normalized_parts, or starts with
// the staging folder's name in any letter case.
std::optional<ResolvedPath> resolve_relative_path(const std::filesystem::path& base, std::string_view name);
// Only the "/"-joined relative path of resolve_relative_path, under the same checks.
std::optional<std::string> relative_name_of(std::string_view name);

}  // namespace launcher
