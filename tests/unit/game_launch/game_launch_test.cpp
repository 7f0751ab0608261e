/*
 * Checks starting the game: finding missing files, mapping error texts to exception type names,
 * the function table handed to the game, and the launch itself. Each launch works on temporary
 * folders and receives a lock descriptor taken just before; where the test keeps its number, it
 * checks that the descriptor is closed afterwards. Libraries built for the tests take the place of
 * the game, and a fake zenity records the alerts.
 */
#include "game_launch/game_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "fake_zenity.h"
#include "platform/file_lock.h"
#include "temp_dir.h"

namespace launcher {
namespace {

using test::FakeZenity;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Reading the descriptor flags changes nothing and fails on a closed number. A number can be
// reused, so ask before anything else opens a file.
bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A lock descriptor like the entry's: the single-instance lock on the game folder.
int take_lock(const TempDir& dir) {
  auto lock = platform::acquire_exclusive_lock(dir / ".client.lock");
  EXPECT_TRUE(lock.has_value());
  // A function that returns a value cannot use ASSERT, so a failed lock is recorded above and -1
  // goes on to the caller.
  return lock ? *lock : -1;
}

TEST(MissingCriticalFiles, ListsAbsentFilesInOrderAndTreatsDanglingLinksAsMissing) {
  TempDir dir;
  EXPECT_EQ(missing_critical_files(dir.path()), (std::vector<std::string>{"zarn.dylib", "tiledata.mul"}));
  write_file(dir / "zarn.dylib", "x");
  EXPECT_EQ(missing_critical_files(dir.path()), (std::vector<std::string>{"tiledata.mul"}));
  // The link itself exists but its target does not, so a check that did not follow links would
  // wrongly count the file as present.
  fs::create_symlink(dir / "nowhere", dir / "tiledata.mul");
  EXPECT_EQ(missing_critical_files(dir.path()), (std::vector<std::string>{"tiledata.mul"}));
  // This removes the link, not a target; creating the next link under the same name would fail
  // otherwise.
  fs::remove(dir / "tiledata.mul");
  write_file(dir / "real.mul", "y");
  fs::create_symlink(dir / "real.mul", dir / "tiledata.mul");
  EXPECT_TRUE(missing_critical_files(dir.path()).empty());
}

TEST(LaunchExceptionType, FollowsTheStartOfTheError) {
  // Four of these texts are also expected as errors in the launch tests below, so rewording one
  // means changing both places. The last row matches no special case and gets the general type.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Failed to load ./zarn.dylib. Maybe it doesn't exists.", "System.DllNotFoundException"},
      {"'Initialize' entry point not found", "System.EntryPointNotFoundException"},
      {"Kritik dosyalar eksik: tiledata.mul", "System.IO.FileNotFoundException"},
      {"zarn.dylib doğrulanamadı: dosya, son kabul edilen dosya listesindekiyle aynı değil.",
       "System.Security.SecurityException"},
      {"Calistirilabilir dizin bulunamadi", "System.Exception"},
  };
  for (const auto& [error, type] : cases) EXPECT_EQ(launch_exception_type(error), type) << error;
}

TEST(HostFunctions, SlotsBehaveAsTheGameExpects) {
  HostFunctions table = host_functions();
  EXPECT_EQ(table.slot9(), 1);
  EXPECT_EQ(table.slot12(), 0);
  EXPECT_EQ(table.slot14(), 1);
  EXPECT_EQ(table.slot15(), 1);
  // The values start out non-zero so that the zeroes written by slot11 can be seen.
  uint64_t wide = 99;
  uint32_t narrow = 98;
  table.slot11(&wide, &narrow);
  EXPECT_EQ(wide, 0u);
  EXPECT_EQ(narrow, 0u);
  // Either pointer may be null; these two calls pass if they return without a crash.
  table.slot11(nullptr, &narrow);
  table.slot11(&wide, nullptr);
  for (HostNoop slot : {table.slot1, table.slot2, table.slot3, table.slot4, table.slot5, table.slot6, table.slot7,
                        table.slot8, table.slot10, table.slot13}) {
    // A null slot stops the test here, as calling it would bring down the whole test program.
    ASSERT_NE(slot, nullptr);
    slot();
  }
}

// Failures before the game runs: each closes the lock and reports its own text.
TEST(LaunchGame, FailuresReportTheirTextAndCloseTheLock) {
  struct Case {
    const char* what;
    std::vector<std::string> present;    // critical files written as plain files
    std::optional<std::string> library;  // library file copied in as zarn.dylib
    // When false, the launch gets an error in place of the executable's folder. That row has both
    // files present, so the missing-file error cannot come first.
    bool folder_known = true;
    std::string error;
  };
  const std::vector<Case> cases{
      {"both missing", {}, std::nullopt, true, "Kritik dosyalar eksik: zarn.dylib, tiledata.mul"},
      {"tiledata missing", {"zarn.dylib"}, std::nullopt, true, "Kritik dosyalar eksik: tiledata.mul"},
      {"folder unknown", {"zarn.dylib", "tiledata.mul"}, std::nullopt, false, "Calistirilabilir dizin bulunamadi"},
      {"not a library",
       {"zarn.dylib", "tiledata.mul"},
       std::nullopt,
       true,
       "Failed to load ./zarn.dylib. Maybe it doesn't exists."},
      {"no entry point", {"tiledata.mul"}, NO_ENTRY_LIBRARY, true, "'Initialize' entry point not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A plain text file passes the check for presence but cannot be loaded as a library, which
    // separates those two failures.
    for (const auto& name : c.present) write_file(dir / name, "not a library");
    // Copying fails if the target exists, so the row with a library leaves zarn.dylib out of its
    // present files.
    if (c.library) fs::copy_file(*c.library, dir / "zarn.dylib");
    const int lock = take_lock(dir);
    const Result<fs::path, std::string> folder =
        c.folder_known ? Result<fs::path, std::string>(dir.path())
                       : Result<fs::path, std::string>(unexpected(std::string("Calistirilabilir dizin bulunamadi")));
    const LaunchResult result = launch_game_with(dir.path(), folder, lock);
    EXPECT_EQ(result.kind, LaunchResult::Kind::Failed);
    EXPECT_EQ(result.error, c.error);
    // Nothing has been opened since the launch returned, so the number cannot have been given to
    // another file by this test.
    EXPECT_FALSE(descriptor_open(lock));
  }
}

TEST(LaunchGame, AlertsNameTheFailure) {
  FakeZenity zenity;
  zenity.activate();
  TempDir game;
  write_file(game / "zarn.dylib", "x");
  write_file(game / "tiledata.mul", "x");
  TempDir elsewhere;  // the executable's folder without the library
  // The game folder passes the check for critical files, but the library is loaded from the
  // executable's folder, where it is absent. This ending has its own kind, apart from Failed.
  const LaunchResult missing = launch_game_with(game.path(), elsewhere.path(), take_lock(game));
  EXPECT_EQ(missing.kind, LaunchResult::Kind::LibraryMissing);

  // Now the critical file check itself fails, which leads to the second alert.
  fs::remove(game / "tiledata.mul");
  (void)launch_game_with(game.path(), game.path(), take_lock(game));

  const auto calls = zenity.calls();
  // Stop here on a wrong count, since the lines below index both calls.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].title(), "Hata");
  // The path shown is the one in the executable's folder, although the game folder does hold a
  // file of that name.
  EXPECT_EQ(calls[0].text(), "Client bulunamadı!\n" + (elsewhere / "zarn.dylib").string());
  EXPECT_EQ(calls[1].title(), "Hata");
  EXPECT_EQ(calls[1].text(),
            "Oyun başlatılamadı.\n\nKritik dosyalar eksik: tiledata.mul\n\nDetaylar için hata loguna bakın.");
  for (const auto& call : calls) EXPECT_FALSE(call.is_question());
}

TEST(LaunchGame, CallsInitializeWithTheArgumentsTheTableAndTheLockReleased) {
  TempDir dir;
  fs::copy_file(DEMO_GAME_LIBRARY, dir / "zarn.dylib");
  write_file(dir / "tiledata.mul", "tiles");
  const int lock = take_lock(dir);
  // The demo game looks for the lock in its working folder.
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back before the results are
  // checked.
  fs::current_path(dir.path());
  // The capture redirects the output descriptor itself, so it also catches what the loaded library
  // prints.
  testing::internal::CaptureStdout();
  const LaunchResult result = launch_game_with(dir.path(), dir.path(), lock);
  const std::string printed = testing::internal::GetCapturedStdout();
  fs::current_path(before);

  EXPECT_EQ(result.kind, LaunchResult::Kind::GameEnded);
  EXPECT_FALSE(descriptor_open(lock));
  // The arguments start with -server_slug, without a program name before it. The last line is
  // printed by the game while it runs, so the lock must be free before Initialize is called;
  // closing it after the return would be too late.
  EXPECT_EQ(printed,
            "zarn: count=2\n"
            "zarn: arg[0]=-server_slug\n"
            "zarn: arg[1]=tessaly\n"
            "zarn: slot9=1 slot11=0,0 slot12=0 slot14=1 slot15=1\n"
            "zarn: lock=free\n");
}

}  // namespace
}  // namespace launcher
