/*
 * Checks how an Appearance is turned into its JSON document, read back and kept in a cache folder.
 * The document tests compare exact text and then feed the parser a table of good and bad inputs.
 * The folder tests go through write_cache_file() and load_appearance() with real files in a
 * temporary folder, including damaged files and paths blocked by something else.
 */
#include <gtest/gtest.h>

#include "branding/appearance.h"
#include "temp_dir.h"

namespace launcher {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Compares the logo bytes as well, so a test on loaded files notices a logo that should have been
// there or should not.
bool same(const Appearance& a, const Appearance& b) {
  return a.title == b.title && a.display_name == b.display_name && a.primary == b.primary &&
         a.secondary == b.secondary && a.accent == b.accent && a.logo_url == b.logo_url &&
         a.logo_modified == b.logo_modified && a.logo_bytes == b.logo_bytes;
}

// Sets the seven fields the document holds and leaves logo_bytes alone, since those live in a file
// of their own. The title has a letter outside ASCII to show that it is written as plain UTF-8,
// not as an escape.
Appearance full() {
  Appearance a;
  a.title = "Güncelleme";
  a.display_name = "Tessaly";
  a.primary = Rgb{1, 2, 3};
  a.secondary = Rgb{0, 128, 255};
  a.accent = Rgb{90, 106, 120};
  a.logo_url = "http://example.test/logo.png";
  a.logo_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
  return a;
}

// The whole text is compared, so key order, indentation and the missing final line break are all
// part of the format. An absent field is written as null, not left out.
TEST(AppearanceDocument, IsWrittenPrettyInFixedOrderWithoutFinalLineBreak) {
  EXPECT_EQ(appearance_document(full()),
            "{\n"
            "  \"title\": \"Güncelleme\",\n"
            "  \"display_name\": \"Tessaly\",\n"
            "  \"primary\": [\n    1,\n    2,\n    3\n  ],\n"
            "  \"secondary\": [\n    0,\n    128,\n    255\n  ],\n"
            "  \"accent\": [\n    90,\n    106,\n    120\n  ],\n"
            "  \"logo_url\": \"http://example.test/logo.png\",\n"
            "  \"logo_modified\": \"Wed, 21 Oct 2015 07:28:00 GMT\"\n"
            "}");
  EXPECT_EQ(appearance_document(Appearance{}),
            "{\n  \"title\": null,\n  \"display_name\": null,\n  \"primary\": null,\n  \"secondary\": null,\n"
            "  \"accent\": null,\n  \"logo_url\": null,\n  \"logo_modified\": null\n}");
}

// Covers both ends: with the seven fields set, and with nothing set, where each null must come
// back as an absent field.
TEST(AppearanceDocument, ReadsBackWhatWasWritten) {
  const auto back = parse_appearance_document(appearance_document(full()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, full()));
  const auto empty = parse_appearance_document(appearance_document(Appearance{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(same(*empty, Appearance{}));
}

TEST(AppearanceDocument, StrictReading) {
  // Two expected results shared by several rows: an absent field must stay absent, not turn into
  // an empty text or black.
  Appearance title_only;
  title_only.title = "A";
  Appearance colour_only;
  colour_only.primary = Rgb{0, 255, 7};

  struct Case {
    const char* name;
    const char* text;
    std::optional<Appearance> expected;  // nothing: the file counts as absent
  };
  // One bad value rejects the whole document, not just its own field. A key repeated at the top
  // level does so even when it is unknown, while the repeated key nested inside the ignored
  // "extra" object does not. Colour parts must be integers from 0 to 255, so 1.0 fails although
  // its value is whole.
  const Case cases[] = {
      {"missing keys give absent fields", R"({"title":"A"})", title_only},
      {"null gives an absent field", R"({"title":"A","display_name":null,"primary":null})", title_only},
      {"unknown keys are ignored", R"({"title":"A","extra":{"title":1,"title":2},"more":[1]})", title_only},
      {"surrounding white space is fine", " \n{\"title\":\"A\"}\n ", title_only},
      {"colour bounds", R"({"primary":[0,255,7]})", colour_only},
      {"empty object", "{}", Appearance{}},
      {"key given twice", R"({"title":"A","title":"A"})", std::nullopt},
      {"unknown key given twice", R"({"x":1,"x":1,"title":"A"})", std::nullopt},
      {"text after the object", R"({"title":"A"} x)", std::nullopt},
      {"second object", R"({"title":"A"}{})", std::nullopt},
      {"title not a string", R"({"title":5})", std::nullopt},
      {"logo_modified not a string", R"({"logo_modified":true})", std::nullopt},
      {"colour with two parts", R"({"primary":[1,2]})", std::nullopt},
      {"colour with four parts", R"({"accent":[1,2,3,4]})", std::nullopt},
      {"colour above 255", R"({"secondary":[1,2,256]})", std::nullopt},
      {"negative colour", R"({"primary":[-1,2,3]})", std::nullopt},
      {"fractional colour", R"({"primary":[1.0,2,3]})", std::nullopt},
      {"colour as text", R"({"primary":"#fff"})", std::nullopt},
      {"colour part as text", R"({"primary":["1",2,3]})", std::nullopt},
      {"not an object", R"(["title"])", std::nullopt},
      {"null document", "null", std::nullopt},
      {"cut short", R"({"title":"A")", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not UTF-8", "{\"title\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_appearance_document(c.text);
    // Presence is compared first because the next step dereferences both sides.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_TRUE(same(*got, *c.expected)) << c.name;
    }
  }
}

TEST(LoadAppearance, ReadsBothCacheFilesAndTreatsDamageAsAbsent) {
  TempDir dir;
  const auto folder = dir / "Data/Launcher";

  EXPECT_TRUE(same(load_appearance(folder), Appearance{})) << "no folder at all";

  ASSERT_TRUE(write_cache_file(folder, "appearance.json", appearance_document(full())));
  // The length 6 is given because the bytes contain a zero, at which a plain C string would end.
  ASSERT_TRUE(write_cache_file(folder, "logo.bin", std::string("\x89PNG\0x", 6)));
  Appearance expected = full();
  // The logo bytes come back as stored; loading does not ask whether they form an image, which
  // these six do not.
  expected.logo_bytes = std::string("\x89PNG\0x", 6);
  EXPECT_TRUE(same(load_appearance(folder), expected));

  // A damaged document loses every field but keeps the logo bytes; an empty logo counts as none.
  write_file(folder / "appearance.json", R"({"title":"A","title":"B"})");
  // Both files are spoilt at once, so the result must equal an Appearance with nothing set.
  write_file(folder / "logo.bin", "");
  EXPECT_TRUE(same(load_appearance(folder), Appearance{}));

  // A logo file that cannot be read (a folder in its place) counts as none.
  std::filesystem::remove(folder / "logo.bin");
  std::filesystem::create_directory(folder / "logo.bin");
  // The document is valid again, which shows that the unreadable logo does not take the texts down
  // with it.
  write_file(folder / "appearance.json", R"({"display_name":"X"})");
  Appearance named;
  named.display_name = "X";
  EXPECT_TRUE(same(load_appearance(folder), named));
}

TEST(WriteCacheFile, CreatesTheFolderAndReplacesThroughATemporaryFile) {
  TempDir dir;
  // Three levels that do not exist yet, so the write has to create the parents too.
  const auto folder = dir / "a/b/c";
  ASSERT_TRUE(write_cache_file(folder, "logo.bin", "first"));
  EXPECT_EQ(read_file(folder / "logo.bin"), "first");
  // A leftover of an interrupted write must neither block the next one nor survive it.
  write_file(folder / "logo.bin.tmp", "stale leftover");
  ASSERT_TRUE(write_cache_file(folder, "logo.bin", "second"));
  EXPECT_EQ(read_file(folder / "logo.bin"), "second");
  EXPECT_FALSE(std::filesystem::exists(folder / "logo.bin.tmp"));

  // A file standing where the folder should be is reported, not thrown.
  write_file(dir / "blocked", "x");
  EXPECT_FALSE(write_cache_file(dir / "blocked", "logo.bin", "x"));
}

}  // namespace
}  // namespace launcher
