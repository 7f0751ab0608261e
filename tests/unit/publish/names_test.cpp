/*
 * Pins down which file names may be published and how a name turns into a package key and an
 * address. The first test runs a table of names through name_problem, the second looks for names
 * that collide once letter case is ignored, and the third compares keys and percent-encoding with
 * literal results.
 */
#include "publish/names.h"

#include <gtest/gtest.h>

namespace launcher::publish {
namespace {

TEST(ListedNames, RefusesWhatTheLauncherWouldRefuseOrMisplace) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // Launcher and client names are refused only in certain places: "client" at the top is,
  // "bin/client" is not, and "Data/Launcher" is while "Data/Launcher2/x" is not. The byte \xff
  // never occurs in UTF-8, which makes that name invalid text.
  const Case cases[] = {
      {"Data/a.mul", true},
      {"tiledata.mul", true},
      {"x/_update/y", true},  // only a first part named _update is the staging folder
      {"Ünïcode/ağaç.txt", true},
      {" padded name ", true},
      {"../x", false},
      {"a/../x", false},
      {"_update/x", false},
      {"_UPDATE/x", false},
      {"C:/x", false},
      {"a/b:stream", false},
      {"/etc/x", false},
      {"\\x", false},
      {"a\\b", false},
      {"", false},
      {"   ", false},
      {"a//b", false},
      {"a/./b", false},
      {std::string("bad\xff", 4), false},
      {std::string(250, 'n'), true},   // the launcher's staging names no longer grow with the name
      {std::string(256, 'n'), false},  // but no file system holds a name that long
      {"client", false},
      {"Client.EXE", false},
      {"launcher", false},
      {".client.lock", false},
      {"Error.log", false},
      {".complete", false},
      {".complete.tmp", false},
      {"Data/Launcher", false},
      {"data/LAUNCHER/logo.png", false},
      {"bin/client", true},
      {"Data/Launcher2/x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!name_problem(c.name).has_value(), c.accepted)
        << '"' << c.name << "\" " << name_problem(c.name).value_or("");
  }
}

TEST(ListedNames, FindsNamesThatDifferOnlyInLetterCase) {
  const std::vector<std::string> names = {"Data/a.mul", "Data/b.mul", "data/A.MUL", "Ärger.txt",
                                          "ärger.txt",  "ΣΊΣΥΦΟΣ",    "σίσυφος"};
  // Each pair holds the earlier name first. The Greek pair needs real case folding: its last
  // letter is a final sigma, which a plain letter-by-letter lower-casing of the capitals would not
  // produce.
  const auto duplicates = case_duplicates(names);
  ASSERT_EQ(duplicates.size(), 3u);
  EXPECT_EQ(duplicates[0], std::make_pair(std::string("Data/a.mul"), std::string("data/A.MUL")));
  EXPECT_EQ(duplicates[1], std::make_pair(std::string("Ärger.txt"), std::string("ärger.txt")));
  EXPECT_EQ(duplicates[2].second, "σίσυφος");
  // "a/b" and "a_b" get the same package key for the same version, but that is not a difference in
  // letter case, so it is not reported here.
  EXPECT_TRUE(case_duplicates({"a/b", "a_b", "A-B"}).empty());
}

TEST(ListedNames, KeysAndAddressesFollowTheLaunchersForm) {
  EXPECT_EQ(package_key("maps/area0.dat", "7"), "maps_area0.dat.7");
  // The control character \x01 is replaced like the punctuation, and so is the slash in the
  // version.
  EXPECT_EQ(package_key("a:b*c?d\"e<f>g|h\\i\x01j", "v/1"), "a_b_c_d_e_f_g_h_i_j.v_1");
  EXPECT_EQ(package_key("ağaç", "1"), "ağaç.1");
  EXPECT_EQ(percent_encode("1.2 b"), "1.2%20b");
  EXPECT_EQ(percent_encode("a~b_c-d.zip"), "a~b_c-d.zip");
  // Encoding goes by UTF-8 byte, so "ü" takes two escapes, and the percent sign is itself escaped.
  EXPECT_EQ(percent_encode("ü%#?"), "%C3%BC%25%23%3F");
}

}  // namespace
}  // namespace launcher::publish
