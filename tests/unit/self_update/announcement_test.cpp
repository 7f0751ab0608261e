/*
 * Pins how the text of an update announcement is turned into a verdict against the running
 * version, 3.1.4.0. The cases pass text straight to read_announcement, without a server, and look
 * at which SelfUpdateCheck alternative comes back and, for Available, at the decoded fields. Cases
 * about one field wrap it in the answer() template; those about broken or unusual markup spell out
 * their own text.
 */
#include "self_update/announcement.h"

#include <gtest/gtest.h>

#include "telemetry/wire.h"

namespace launcher {
namespace {

// The url is fixed and valid, so a verdict can depend only on the version and on whatever extra
// adds before the closing tag.
std::string answer(std::string_view version, std::string_view extra = "") {
  return "<?xml version=\"1.0\"?><update><version>" + std::string(version) +
         "</version><url>https://cdn.example/client-9.zip</url>" + std::string(extra) + "</update>";
}

TEST(LauncherVersion, DisplaysPaddedToFourNumbers) { EXPECT_EQ(launcher_version_text(), "3.1.4.0"); }

// Both halves in one program, as in the launcher: the update check and telemetry read one version.
TEST(LauncherVersion, UpdateCheckAndTelemetryAgree) {
  EXPECT_EQ(launcher_version_text(), "3.1.4.0");
  EXPECT_EQ(release_name(), "launcher@3.1.4.0");
}

TEST(Announcement, VersionComparisonAgainstTheOwnVersion) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"3.1.4", false},
      {"3.1.4.0", false},
      {"3.1.4.1", true},
      {"3.2", true},
      {"3.1.3.9", false},
      {"3,2", true},
      {"", false},
      {"4", true},
      {" 3 . 1 . 5-beta", true},
      {"99999999999.0", false},
      {"3.1.x5", false},
  };
  for (const auto& [version, newer] : cases) {
    const SelfUpdateCheck check = read_announcement(answer(version));
    if (newer) {
      EXPECT_TRUE(std::holds_alternative<SelfUpdateCheck::Available>(check.value)) << version;
    } else {
      // The empty version ends up here as well: its tag is present, so it reads as 0 and is merely
      // old, where a missing tag would be Invalid.
      EXPECT_TRUE(std::holds_alternative<SelfUpdateCheck::UpToDate>(check.value)) << version;
    }
  }
}

TEST(Announcement, VersionParts) {
  EXPECT_EQ(parse_version_parts("3.1.5-beta"), (std::vector<uint32_t>{3, 1, 5}));
  EXPECT_EQ(parse_version_parts("3,2"), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(parse_version_parts(""), (std::vector<uint32_t>{0}));
  // In order: an empty part, a part that does not start with a digit, and 2^32, which is one too
  // large for uint32_t, each give 0. The last part, 2^32 - 1, still fits.
  EXPECT_EQ(parse_version_parts("1..v2.4294967296.4294967295"), (std::vector<uint32_t>{1, 0, 0, 0, 4294967295u}));
}

TEST(Announcement, FieldsAreDecoded) {
  // Text around the tags is skipped, the tags need no enclosing element, values are trimmed, and
  // size and crc32 accept a leading plus.
  const SelfUpdateCheck check = read_announcement(
      "junk <mandatory> TRUE </mandatory><size> +1234 </size><crc32>+DEADbeef</crc32>"
      "<url> https://cdn.example/get?a=1&amp;b=&lt;2&gt;&quot;&#39;&apos; </url><version>3.2</version>"
      "<signature> c2ln </signature> trailing");
  ASSERT_TRUE(std::holds_alternative<SelfUpdateCheck::Available>(check.value));
  const LauncherUpdateInfo& info = std::get<SelfUpdateCheck::Available>(check.value).info;
  EXPECT_EQ(info.version_text, "3.2");
  EXPECT_EQ(info.version_parts, (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(info.url, "https://cdn.example/get?a=1&b=<2>\"''");
  EXPECT_EQ(info.size, 1234u);
  EXPECT_EQ(info.crc32, 0xDEADBEEFu);
  EXPECT_TRUE(info.mandatory);
  EXPECT_EQ(info.signature, "c2ln");
}

TEST(Announcement, MissingTagsMakeItInvalid) {
  const SelfUpdateCheck invalid{SelfUpdateCheck::Invalid{"güncelleme bilgisi okunamadı"}};
  EXPECT_EQ(read_announcement("<url>https://x/y.zip</url>"), invalid);
  EXPECT_EQ(read_announcement("<version>9</version>"), invalid);
  // A url of blanks is trimmed to nothing and then counts as missing.
  EXPECT_EQ(read_announcement("<version>9</version><url>  </url>"), invalid);
  EXPECT_EQ(read_announcement("<version>9<url>https://x</url>"), invalid);  // unclosed version
  // Tag names are case-sensitive.
  EXPECT_EQ(read_announcement("<Version>9</Version><url>https://x</url>"), invalid);
}

TEST(Announcement, OptionalFieldsFallBack) {
  struct Case {
    std::string extra;
    uint64_t size;
    std::optional<uint32_t> crc;
    bool mandatory;
  };
  // An unreadable optional field takes its fallback instead of spoiling the announcement. A crc32
  // of 100000000 has nine hex digits, one more than 32 bits hold; a size of 18446744073709551616
  // is 2^64, one past the largest value, which the last row accepts. The mandatory flag takes 1
  // and true in mixed case, but not yes or 01.
  const std::vector<Case> cases{
      {"", 0, std::nullopt, false},
      {"<size>abc</size><crc32>0x1f</crc32><mandatory>yes</mandatory>", 0, std::nullopt, false},
      {"<size>+</size><crc32>100000000</crc32><mandatory>1</mandatory>", 0, std::nullopt, true},
      {"<size>18446744073709551616</size><crc32>1f</crc32><mandatory>True</mandatory>", 0, 0x1Fu, true},
      {"<size>18446744073709551615</size><crc32>-1f</crc32><mandatory>01</mandatory>", 18446744073709551615u,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    const SelfUpdateCheck check = read_announcement(answer("5", c.extra));
    ASSERT_TRUE(std::holds_alternative<SelfUpdateCheck::Available>(check.value)) << c.extra;
    const LauncherUpdateInfo& info = std::get<SelfUpdateCheck::Available>(check.value).info;
    EXPECT_EQ(info.size, c.size) << c.extra;
    EXPECT_EQ(info.crc32, c.crc) << c.extra;
    EXPECT_EQ(info.mandatory, c.mandatory) << c.extra;
    EXPECT_FALSE(info.signature.has_value());
  }
}

}  // namespace
}  // namespace launcher
