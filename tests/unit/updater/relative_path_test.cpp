#include "updater/relative_path.h"

#include <gtest/gtest.h>

#include "updater/unicode_lower.h"

namespace launcher {
namespace {

struct PathCase {
  std::string name;
  std::optional<std::string> relative;  // nothing: rejected
};

TEST(ResolveRelativePath, NormalisesOrRejectsListedNames) {
  const std::vector<PathCase> cases = {
      {"Data/a.mul", "Data/a.mul"},
      {"data\\A.MUL", "data/A.MUL"},
      {"a/./b", "a/b"},
      {"a//b", "a/b"},
      {"./a\\\\b/", "a/b"},
      {" spaced name /x ", " spaced name /x "},  // inner and end spaces of parts stay
      {"dir.with.dots/..x", "dir.with.dots/..x"},
      {"_update2/x", "_update2/x"},
      {"x/_update/y", "x/_update/y"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/etc/x", std::nullopt},
      {"\\x", std::nullopt},
      {"../x", std::nullopt},
      {"a/../x", std::nullopt},
      {"C:/x", std::nullopt},
      {"a/b:c", std::nullopt},
      {"./", std::nullopt},
      {"_update/x", std::nullopt},
      {"_UPDATE\\x", std::nullopt},
      {"./_UpDaTe", std::nullopt},
  };
  const std::filesystem::path base = "/games/here";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_relative_path(base, c.name);
    ASSERT_EQ(resolved.has_value(), c.relative.has_value());
    EXPECT_EQ(relative_name_of(c.name), c.relative);
    if (!resolved) continue;
    EXPECT_EQ(resolved->relative, *c.relative);
    EXPECT_EQ(resolved->full, base / *c.relative);
  }
}

TEST(UnicodeLower, FoldsFullUnicodeWithTheRootLocale) {
  EXPECT_EQ(unicode_lower("Data/A.MUL"), "data/a.mul");
  EXPECT_EQ(unicode_lower("ÇĞÖŞÜ"), "çğöşü");
  // Root locale: dotted capital I becomes i with a combining dot, plain I stays an ASCII i.
  EXPECT_EQ(unicode_lower("İI"), "i\xCC\x87i");
  EXPECT_EQ(unicode_lower("ΣΑΣ"), "σας");  // final sigma, which a per-character map gets wrong
  EXPECT_EQ(unicode_lower("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace launcher
