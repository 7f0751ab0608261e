/*
 * Checks how the program finds its own path, how the instance lock excludes a second holder, how
 * file times are set and read, and how other programs are started. The path test runs this same
 * binary again through a link and takes the answer from a file. The other tests call the platform
 * functions directly on temporary files or short shell commands.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/file_lock.h"
#include "platform/file_times.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace launcher {
namespace {

using test::TempDir;

TEST(ExecutablePath, IsTheResolvedPathOfThisProgramEvenWhenStartedThroughALink) {
  // Started through a symbolic link, the test binary reports the folder of the link's target.
  if (auto mode = platform::environment("PRINT_EXECUTABLE_DIR")) {
    // This branch runs in the child process. The variable's value is the file to write the answer
    // to, and an error goes there as well so that the parent's comparison shows it. The skip then
    // leaves the test, which keeps the child from starting a child of its own.
    auto dir = executable_dir();
    std::ofstream(*mode) << (dir ? dir->string() : "error: " + dir.error());
    GTEST_SKIP();
  }
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error();
  char real[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", real), nullptr);
  EXPECT_EQ(exe->string(), real);

  TempDir tmp;
  const auto link = tmp / "client-link";
  std::filesystem::create_symlink(*exe, link);
  const auto out = tmp / "dir.txt";
  // The filter limits the child to this suite, and the variable is set for that one command only.
  const std::string command = "PRINT_EXECUTABLE_DIR=" + out.string() + " " + link.string() +
                              " --gtest_filter=ExecutablePath.* > /dev/null 2>&1";
  // A skipped test still counts as a passing run, so the child exits with 0.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(test::read_file(out), exe->parent_path().string());
}

TEST(InstanceLock, ASecondLockOnTheSameFileWouldBlockAndExistingContentStays) {
  TempDir tmp;
  const auto file = tmp / ".client.lock";
  test::write_file(file, "from elsewhere");
  auto first = platform::acquire_exclusive_lock(file);
  ASSERT_TRUE(first);
  // Both attempts come from one process. A lock owned by the process as a whole, as with classic
  // fcntl() locks, would be granted again here.
  auto second = platform::acquire_exclusive_lock(file);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere);
  // Closing the descriptor is what gives the lock up. The file itself stays in place.
  platform::close_descriptor(*first);
  auto third = platform::acquire_exclusive_lock(file);
  ASSERT_TRUE(third);
  platform::close_descriptor(*third);
  EXPECT_EQ(test::read_file(file), "from elsewhere");

  auto missing_dir = platform::acquire_exclusive_lock(tmp / "no" / ".client.lock");
  ASSERT_FALSE(missing_dir);
  // Callers can tell a running second instance from a lock that could not be tried at all, which
  // carries the system's error number instead.
  EXPECT_FALSE(missing_dir.error().held_elsewhere);
  EXPECT_EQ(missing_dir.error().os_error, ENOENT);
}

TEST(FileTimes, ModificationTimeIsSetAndReadInSeconds) {
  TempDir tmp;
  const auto file = tmp / "a.dat";
  test::write_file(file, "x");
  ASSERT_TRUE(platform::set_modification_time(file, 1'600'000'000));
  auto t = platform::modification_time(file);
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(*t, 1'600'000'000.0);
  EXPECT_FALSE(platform::modification_time(tmp / "missing"));
  EXPECT_FALSE(platform::set_modification_time(tmp / "missing", 1));

  // One stat() gives the type, the length and the same time; a missing path says why.
  test::write_file(file, "four");
  // Writing the new text moved the modification time to now, so it has to be set again.
  ASSERT_TRUE(platform::set_modification_time(file, 1'600'000'000));
  auto facts = platform::file_facts(file);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->type, std::filesystem::file_type::regular);
  EXPECT_EQ(facts->size, 4u);
  EXPECT_DOUBLE_EQ(facts->modified, 1'600'000'000.0);
  auto folder = platform::file_facts(tmp.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, std::filesystem::file_type::directory);
  EXPECT_EQ(platform::file_facts(tmp / "missing").error(), std::errc::no_such_file_or_directory);
  // A path that goes on below a regular file gives a different error from a missing name.
  EXPECT_EQ(platform::file_facts(file / "below").error(), std::errc::not_a_directory);
}

TEST(Processes, CaptureOutputAndReportAProgramThatCannotStart) {
  auto out = platform::run_and_capture("/bin/sh", {"-c", "printf 'Evet'; exit 3"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->standard_output, "Evet");
  // A non-zero exit is part of a successful result. The call itself fails only when the program
  // cannot be started, as with the next path.
  EXPECT_EQ(out->exit_status, 3);
  auto missing = platform::run_and_capture("/nonexistent/osascript", {"-e", "x"});
  EXPECT_FALSE(missing);
  EXPECT_FALSE(platform::start_detached("/nonexistent/client", {}));
}

}  // namespace
}  // namespace launcher
