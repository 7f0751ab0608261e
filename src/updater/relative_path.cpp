/*
 * Turns a listed name into a relative path in one left-to-right scan over both separators,
 * refusing it whole at the first bad part. resolve_relative_path relies on relative_name_of for
 * every check and only joins the result to the base.
 */
#include "updater/relative_path.h"

#include "common/text.h"

namespace launcher {

namespace {
constexpr std::string_view STAGING_NAME = "_update";
}

std::optional<std::vector<std::string>> normalized_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // With <=, a trailing separator gives one last empty part, which is skipped; the final part sets
  // start to size + 1, ending the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::optional<std::string> relative_name_of(std::string_view name) {
  if (trim(name).empty()) return std::nullopt;
  // Needs the blank test above: front() on an empty view is undefined.
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  // The parts are checked and joined in one pass: a long list asks this once per listed name.
  std::string relative;
  relative.reserve(name.size());
  bool first = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
    // Only the first kept part is compared, so "./_UPDATE/x" is refused but "data/_update" passes.
    if (first && ascii_iequals(part, STAGING_NAME)) return std::nullopt;
    if (!first) relative += '/';
    relative += part;
    first = false;
  }
  if (first) return std::nullopt;
  return relative;
}

std::optional<ResolvedPath> resolve_relative_path(const std::filesystem::path& base, std::string_view name) {
  auto relative = relative_name_of(name);
  if (!relative) return std::nullopt;
  ResolvedPath out;
  // Must precede the move, which gives up the string.
  out.full = base / *relative;
  out.relative = std::move(*relative);
  return out;
}

}  // namespace launcher
