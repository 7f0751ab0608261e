// The record of the last accepted list: its strict reading, and what passes for the game library
// while a list is accepted, installed, or neither.

#include "signed_list/accepted_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "temp_dir.h"

namespace launcher {
namespace {

const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

TEST(AcceptedList, IsKeptDurablyAndReadOnlyInItsOwnForm) {
  test::TempDir game;
  EXPECT_FALSE(load_accepted_list(game.path()));
  const AcceptedList record{42, {A, B}};
  ASSERT_TRUE(save_accepted_list(game.path(), record));
  EXPECT_EQ(load_accepted_list(game.path()), record);
  EXPECT_EQ(read_accepted_list(accepted_list_document({7, {}})), (AcceptedList{7, {}}));

  for (const std::string text :
       {"", "quillbeck accepted file list v1\n", "quillbeck accepted file list v1\nversion x\n",
        "quillbeck accepted file list v1\nversion 01\n", "quillbeck accepted file list v1\nversion 1\nlibrary ABC\n",
        "quillbeck accepted file list v1\nversion 1"}) {
    EXPECT_FALSE(read_accepted_list(text)) << text;
  }
  // A link in its place is not followed.
  test::TempDir elsewhere;
  ASSERT_TRUE(save_accepted_list(elsewhere.path(), record));
  std::filesystem::remove(accepted_list_path(game.path()));
  std::filesystem::create_symlink(accepted_list_path(elsewhere.path()), accepted_list_path(game.path()));
  EXPECT_FALSE(load_accepted_list(game.path()));
}

TEST(AcceptedList, TheInstalledLibraryPassesUntilTheNextInstallCompletes) {
  // Nothing installed from a signed list yet: nothing to check, also after an acceptance.
  EXPECT_TRUE(after_acceptance(std::nullopt, 5, A).library_sha256.empty());
  const AcceptedList installed = after_install(std::nullopt, 5, A);
  EXPECT_EQ(installed, (AcceptedList{5, {A}}));

  // Accepted but not installed: the old library and the new one pass; the version only grows.
  const AcceptedList accepted = after_acceptance(installed, 9, B);
  EXPECT_EQ(accepted, (AcceptedList{9, {A, B}}));
  EXPECT_EQ(after_acceptance(accepted, 3, B), accepted);
  EXPECT_EQ(after_install(accepted, 9, B), (AcceptedList{9, {B}}));
  // A list without the library's value turns the check off once installed.
  EXPECT_EQ(after_install(accepted, 10, std::nullopt), (AcceptedList{10, {}}));

  // Rounds that never complete keep the installed value and the latest ones.
  AcceptedList pending = installed;
  for (int i = 0; i < 10; ++i) pending = after_acceptance(pending, 10 + i, std::string(63, 'c') + char('0' + i));
  ASSERT_EQ(pending.library_sha256.size(), ACCEPTED_LIBRARY_VALUES);
  EXPECT_EQ(pending.library_sha256.front(), A);
  EXPECT_EQ(pending.library_sha256.back(), std::string(63, 'c') + '9');
  EXPECT_TRUE(read_accepted_list(accepted_list_document(pending)));
}

}  // namespace
}  // namespace launcher
