// libs: updater
// Listed names and archive entry names on arbitrary bytes: whatever is accepted stays inside the
// folder it is resolved against, outside the staging folder, and is already in its normal form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/text.h"
#include "updater/relative_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path base = "/games/quillbeck";
  const auto resolved = launcher::resolve_relative_path(base, name);
  if (!resolved) return 0;
  const std::string& relative = resolved->relative;
  if (relative.empty() || relative.front() == '/' || relative.back() == '/') std::abort();
  if (relative.find('\\') != std::string::npos || relative.find(':') != std::string::npos) std::abort();
  if (relative.find("//") != std::string::npos) std::abort();
  std::size_t start = 0;
  bool first = true;
  while (start <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view part = std::string_view(relative).substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") std::abort();
    if (first && launcher::ascii_iequals(part, "_update")) std::abort();
    first = false;
    start = slash + 1;
  }
  if (resolved->full != base / relative) std::abort();
  const auto normal = resolved->full.lexically_normal();
  const auto inside = normal.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") std::abort();
  // Resolving the result again changes nothing (a blank part such as " " is a legal name inside a
  // longer one, but a blank name alone is refused).
  if (!launcher::trim(relative).empty()) {
    const auto again = launcher::resolve_relative_path(base, relative);
    if (!again || again->relative != relative) std::abort();
  }
  return 0;
}
