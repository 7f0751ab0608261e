#include "updater/relative_path.h"

#include "common/text.h"

namespace launcher {

namespace {
constexpr std::string_view STAGING_NAME = "_update";
}

std::optional<std::vector<std::string>> normalized_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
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

std::optional<ResolvedPath> resolve_relative_path(const std::filesystem::path& base, std::string_view name) {
  if (trim(name).empty()) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  auto parts = normalized_parts(name);
  if (!parts) return std::nullopt;
  if (ascii_iequals(parts->front(), STAGING_NAME)) return std::nullopt;
  ResolvedPath out;
  for (const auto& part : *parts) {
    if (!out.relative.empty()) out.relative += '/';
    out.relative += part;
  }
  out.full = base / out.relative;
  return out;
}

}  // namespace launcher
