/*
 * Builds small zip packages in temporary folders and checks how they are unpacked, sealed, picked
 * up again by a later run and moved into the game folder. A package with several files goes into a
 * job folder that its `.complete` marker seals, while a package with one file waits beside that
 * folder and is sealed by a rename. The steps run in the order extract, seal, reuse, place, remove
 * what is left; tests of later steps either run the earlier ones or lay out their files by hand.
 * An extracted result points at its job, so the job must outlive it. Expected error texts are
 * compared exactly, so rewording a message breaks tests here.
 */
#include "updater/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "crc_forge.h"
#include "crypto/sha256.h"
#include "platform/file_times.h"
#include "temp_dir.h"
#include "updater/folder_sweep.h"
#include "updater/pools.h"
#include "updater/relative_path.h"
#include "updater/staging.h"
#include "updater/zip_dos_times.h"
#include "zip_builder.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::crc32_of;
using test::make_zip;
using test::read_file;
using test::RecordedField;
using test::TempDir;
using test::with_recorded;
using test::with_recorded_size;
using test::write_file;
using test::ZipEntry;

// Local time with summer time, so the archive's wall-clock fields are visibly read as local.
class CentralEuropeanTime {
 public:
  // TZ holds a full POSIX rule, so no time zone database is needed. The sign in such a rule is
  // reversed: `CET-1` is one hour ahead of UTC, and `CEST` applies from the last Sunday of March
  // to the last Sunday of October. The C library picks the change up through `tzset`.
  CentralEuropeanTime() {
    // The value is copied into a string at once, because the pointer from `getenv` may no longer
    // be valid after the `setenv` that follows.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // Puts the process back as it was, so tests that run later do not inherit this zone. The final
  // `tzset` is needed for the restored value to take effect.
  ~CentralEuropeanTime() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, which is restored with `unsetenv`; a TZ set to an empty
  // value is a different state and is set again as such.
  std::optional<std::string> saved_;
};

// One temporary game folder with the counters and stop source an extraction needs. Each job made
// here gets the same key, so two jobs from one fixture would share a job folder and a part file; a
// test that needs a second package makes a second fixture.
struct Fixture {
  TempDir game;
  ProgressCounters counters;
  std::stop_source stop;

  // Builds the plan entry as if the list described `main_data`, and writes `package` as its
  // finished download. The two are independent, so a test can list one content and ship another.
  // `name` has to be a path that `resolve_relative_path` accepts, since its result is dereferenced
  // unchecked.
  DownloadJob job(const std::string& name, const std::string& main_data, const std::string& package) {
    DownloadJob j;
    j.name = name;
    j.key = "pkg.1";
    j.relative_path = resolve_relative_path(game.path(), name)->relative;
    j.target_path = game / j.relative_path;
    // Only the path is set. The folder is not created here, which lets tests tell whether
    // extraction made one.
    j.job_dir = game / "_update" / j.key;
    j.part_path = game / "_update" / (j.key + ".zip.part");
    j.file_size = static_cast<int64_t>(main_data.size());
    // Size and CRC-32 are listed by default, the SHA-256 is not. Tests add the digest or reset the
    // CRC when they want another check to decide.
    j.crc32 = crc32_of(main_data);
    write_file(j.part_path, package);
    return j;
  }
};

// Walks the whole successful path for a package with companions: names, contents, marker, times
// and counters. The archive spells the main file `BIN/CLIENT.EXE` and one companion with a
// backslash, so both the matching regardless of letter case and the change to forward slashes show
// in the result.
TEST(ExtractPackage, UnpacksMainAndCompanionFilesWithTimesAndMarker) {
  CentralEuropeanTime tz;
  Fixture f;
  const std::string main_data(300000, 'm');  // more than one copy buffer
  const auto package = make_zip({
      {"bin/", "", std::nullopt},
      {"BIN/CLIENT.EXE", main_data, ZipEntry::Dos{2020, 6, 15, 12, 30, 44}},
      {"bin/readme.txt", "hello", ZipEntry::Dos{2020, 6, 15, 12, 30, 44}, true},
      {"data\\winter.cfg", "cold", ZipEntry::Dos{2021, 1, 10, 9, 0, 0}},
  });
  DownloadJob job = f.job("bin/client.exe", main_data, package);
  // Differs from the 2020 time stored in the archive, so the check further down can tell which of
  // the two the main file received.
  job.last_modified = 1'600'000'000;

  auto finished = extract_package(job, f.counters, f.stop.get_token(), "client");
  ASSERT_TRUE(finished.has_value()) << std::get<FileError>(finished.error().error.value).message;

  // The result keeps a pointer to the caller's job and no copy of it, so the job must not be moved
  // or destroyed while the result is in use.
  EXPECT_EQ(finished->job, &job);
  // The main file takes the listed spelling, whatever the archive calls it.
  EXPECT_EQ(finished->files, (std::vector<std::string>{"bin/client.exe", "bin/readme.txt", "data/winter.cfg"}));
  // Each file directly in the job folder, its folders in its name: no folder per level to remove later.
  const fs::path main_file = job.job_dir / "bin\\client.exe";
  // On POSIX systems a backslash is an ordinary character in a file name, so `bin\readme.txt` is
  // one file directly in the job folder and not a file inside `bin`.
  const fs::path readme = job.job_dir / "bin\\readme.txt";
  const fs::path winter = job.job_dir / "data\\winter.cfg";
  EXPECT_EQ(staged_file_path(job.job_dir, "bin/client.exe"), main_file);
  EXPECT_EQ(read_file(main_file), main_data);
  EXPECT_EQ(read_file(readme), "hello");
  EXPECT_EQ(read_file(winter), "cold");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(job.job_dir)) entries.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  // `.complete` comes first because a dot sorts before letters.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".complete", "bin\\client.exe", "bin\\readme.txt", "data\\winter.cfg"}));
  // The marker lists the files in the order of the result, main file first, and ends each name
  // with CR LF, the last one included. A later run relies on those line ends to tell a whole
  // marker from a cut one.
  EXPECT_EQ(read_file(job.job_dir / ".complete"), "bin/client.exe\r\nbin/readme.txt\r\ndata/winter.cfg\r\n");
  EXPECT_FALSE(fs::exists(job.part_path));

  // The main file takes the list's time; companions the archive's fields as local summer/winter time.
  EXPECT_EQ(platform::modification_time(main_file), 1'600'000'000.0);
  // 12:30:44 on 15 June is summer time, two hours ahead of UTC, so 10:30:44 UTC, which is
  // 1592217044. The winter file below is one hour ahead: 9:00 on 10 January becomes 8:00 UTC, or
  // 1610265600. A fixed offset for both would fail one of the two checks.
  EXPECT_EQ(platform::modification_time(readme), 1592217044.0);
  EXPECT_EQ(platform::modification_time(winter), 1610265600.0);

  // Progress counts the main file alone: 300000 bytes, without the 5 and 4 bytes of the two
  // companions. That keeps it comparable with the listed size.
  EXPECT_EQ(job.extracted.load(), 300000);
  EXPECT_EQ(f.counters.extracted_bytes.load(), 300000u);
}

// Left to the group commit: the files are written, but no marker names them yet and the package
// stays until the batch is durable.
TEST(ExtractPackage, AGroupedExtractionLeavesTheMarkerAndThePartFileToTheSeal) {
  // The package has a companion on purpose. With a single file there would be no job folder and no
  // marker whose absence could be checked.
  Fixture f;
  const std::string data = "game data";
  DownloadJob job = f.job("a.dat", data, make_zip({{"a.dat", data}, {"sub/c.txt", "x"}}));
  // The fifth argument, false, lets the package carry entries that are not in the list; without it
  // `sub/c.txt` would be refused.
  auto finished = extract_package(job, f.counters, f.stop.get_token(), "client", false, Sealing::Grouped);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->files, (std::vector<std::string>{"a.dat", "sub/c.txt"}));
  EXPECT_EQ(read_file(job.job_dir / "a.dat"), data);
  EXPECT_EQ(read_file(staged_file_path(job.job_dir, "sub/c.txt")), "x");
  EXPECT_FALSE(fs::exists(job.job_dir / ".complete"));
  EXPECT_FALSE(fs::exists(job.job_dir / ".complete.tmp"));
  EXPECT_TRUE(fs::exists(job.part_path));
  // The files are whole at this point, yet without a marker they are not taken over. That is what
  // a run would find after a stop between extraction and the group commit.
  EXPECT_FALSE(reuse_extracted_job(job).has_value());
}

// Bytes that deflate to about half: many input and output chunks for one entry.
std::string letters(std::size_t size, uint32_t seed) {
  // The standard fixes the output sequence of `mt19937`, so a seed gives the same text on each
  // platform. The remainder is taken directly because the results of the library's distributions
  // are not fixed in that way. Sixteen letters carry 4 bits per byte, hence the halving.
  std::mt19937 rng(seed);
  std::string text(size, ' ');
  for (auto& c : text) c = static_cast<char>('a' + rng() % 16);
  return text;
}

// Covers both storage methods at sizes that need many reads, and an entry of zero bytes, which
// must still produce a file.
TEST(ExtractPackage, DeflatedAndStoredEntriesComeOutByteForByte) {
  Fixture f;
  const std::string main_data = letters(1'500'000, 1);
  const std::string stored = letters(600'000, 2);
  DownloadJob job = f.job("a.dat", main_data,
                          make_zip({{"a.dat", main_data}, {"s.bin", stored, std::nullopt, true}, {"empty.txt", ""}}));
  auto finished = extract_package(job, f.counters, f.stop.get_token(), "client");
  ASSERT_TRUE(finished.has_value()) << std::get<FileError>(finished.error().error.value).message;
  EXPECT_EQ(read_file(job.job_dir / "a.dat"), main_data);
  EXPECT_EQ(read_file(job.job_dir / "s.bin"), stored);
  EXPECT_EQ(read_file(job.job_dir / "empty.txt"), "");
  // The 600000 bytes of the stored companion are not part of the count, as only the listed file
  // makes progress.
  EXPECT_EQ(f.counters.extracted_bytes.load(), main_data.size());
}

// Damages a companion in different ways while the main file stays good, so each refusal comes from
// the companion. The error must mark the package as bad but not as unreadable: its directory
// opened, only an entry failed.
TEST(ExtractPackage, DamagedEntryDataIsRefusedBeforeTheMarker) {
  const std::string data = "game data";
  const std::string companion = letters(700'000, 3);
  const auto package = [&](bool stored) {
    return make_zip({{"a.dat", data}, {"c.bin", companion, std::nullopt, stored}});
  };
  std::string flipped = package(false);
  // The first `c.bin` in the package is the name in the entry's local header, right before its
  // data. Skipping the 5 letters of the name and 1000 more bytes lands well inside roughly 350000
  // compressed bytes.
  flipped[flipped.find("c.bin") + 5 + 1000] ^= 0x55;  // inside the compressed bytes
  struct Case {
    const char* what;
    std::string package;
    std::string message;
    std::optional<uint64_t> max_written;  // of c.bin; nothing: not even created
  };
  // The numbers in the messages are bytes obtained and bytes recorded. An entry recorded too long
  // gives 700000/800000, since the data ends early. One recorded too short gives 300001/300000:
  // reading stops at the first byte past the record, and that byte must not reach the disk. The
  // compressed size of 100000 cuts a stream of about 350000 bytes in its middle.
  const std::vector<Case> cases = {
      {"deflated data cut short", with_recorded(package(false), "c.bin", RecordedField::CompressedSize, 100'000),
       "Premature end of file", companion.size()},
      {"deflated data recording a wrong CRC", with_recorded(package(false), "c.bin", RecordedField::Crc, 12345),
       "CRC error", companion.size()},
      {"stored data recording a wrong CRC", with_recorded(package(true), "c.bin", RecordedField::Crc, 12345),
       "CRC error", companion.size()},
      {"deflated data damaged", flipped, "Compressed data invalid", companion.size()},
      {"deflated entry recorded longer than it is", with_recorded_size(package(false), "c.bin", 800'000),
       "c.bin eksik açıldı (700000/800000 bayt)", companion.size()},
      {"stored entry going on past its recorded size", with_recorded_size(package(true), "c.bin", 300'000),
       "c.bin eksik açıldı (300001/300000 bayt)", 300'000},
      {"unsupported compression method", with_recorded(package(false), "c.bin", RecordedField::Method, 12),
       "Compression method not supported", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    DownloadJob job = f.job("a.dat", data, c.package);
    auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, JobError(FileError{c.message}));
    EXPECT_TRUE(result.error().bad_package);
    EXPECT_FALSE(result.error().unreadable);
    EXPECT_FALSE(fs::exists(job.job_dir / ".complete"));
    std::error_code ec;
    // On failure `file_size` returns the largest possible value and sets `ec`. The comparison
    // below therefore also fails when `c.bin` is missing, so those cases require that a partial
    // file was written and stayed. For the unsupported method the error itself is the expected
    // outcome.
    const auto written = fs::file_size(job.job_dir / "c.bin", ec);
    if (c.max_written) {
      EXPECT_LE(written, *c.max_written);
    } else {
      EXPECT_TRUE(ec) << "c.bin was created";
    }
  }
}

// The job has no `last_modified` here, so the archive's local time is used: 12:30:44 in summer is
// 1592217044. The package has a single file, so the time is read from its sealed name and has to
// survive the rename.
TEST(ExtractPackage, WithoutListedTimeTheMainFileTakesTheArchiveTime) {
  CentralEuropeanTime tz;
  Fixture f;
  DownloadJob job = f.job("a.dat", "abc", make_zip({{"a.dat", "abc", ZipEntry::Dos{2020, 6, 15, 12, 30, 44}}}));
  ASSERT_TRUE(extract_package(job, f.counters, f.stop.get_token(), "client").has_value());
  EXPECT_EQ(platform::modification_time(sealed_file_of(job.job_dir)), 1592217044.0);
}

// Each case is refused with its own message, leaves no marker and keeps the part file. Unsafe
// names appear both before and after the main file, so a good main file does not let a later entry
// through.
TEST(ExtractPackage, FailsUnsafeMismatchedOrIncompletePackages) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    // Usually equal to the main file's data; the cases that test a mismatch change either this or
    // the entry. `data + "!"` lists 10 bytes against 9 in the package, which gives the `(9/10
    // bayt)` in the message.
    std::string listed_data;  // gives the list's size and CRC
    std::string message;
  };
  const std::string data = "game data";
  const std::vector<Case> cases = {
      {"entry escaping the job folder",
       {{"a.dat", data}, {"../evil.txt", "evil"}},
       data,
       "Zip içinde geçersiz dosya yolu: ../evil.txt"},
      {"entry aimed at the staging folder",
       {{"_update/x", "evil"}, {"a.dat", data}},
       data,
       "Zip içinde geçersiz dosya yolu: _update/x"},
      {"absolute entry",
       {{"/tmp/evil.txt", "evil"}, {"a.dat", data}},
       data,
       "Zip içinde geçersiz dosya yolu: /tmp/evil.txt"},
      {"CRC differs from the list",
       {{"a.dat", "game dato"}},
       data,
       "a.dat: indirilen dosya listedeki sürümle uyuşmuyor"},
      {"length differs from the list", {{"a.dat", data}}, data + "!", "a.dat boyut uyuşmuyor (9/10 bayt)"},
      {"main file missing", {{"b.dat", data}}, data, "a.dat zip içinde bulunamadı"},
      // The launcher's own files, in any letter case, are as unsafe as a path outside the folder.
      {"entry naming the launcher",
       {{"a.dat", data}, {"Client", "evil"}},
       data,
       "Zip içinde geçersiz dosya yolu: Client"},
      {"entry naming the lock",
       {{".client.lock", "evil"}, {"a.dat", data}},
       data,
       "Zip içinde geçersiz dosya yolu: .client.lock"},
      {"entry naming the marker",
       {{"a.dat", data}, {".complete", "a.dat\r\n"}},
       data,
       "Zip içinde geçersiz dosya yolu: .complete"},
      {"entry in the branding cache",
       {{"a.dat", data}, {"data/launcher/logo.png", "evil"}},
       data,
       "Zip içinde geçersiz dosya yolu: data/launcher/logo.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    DownloadJob job = f.job("a.dat", c.listed_data, make_zip(c.entries));
    // The CRC of the longer listed data would differ as well. Without it the length is the one
    // thing left to disagree, so the expected message is the one about size.
    if (std::string(c.what) == "length differs from the list") job.crc32.reset();
    auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, JobError(FileError{c.message}));
    EXPECT_FALSE(result.error().unreadable);
    EXPECT_FALSE(fs::exists(job.job_dir / ".complete"));
    EXPECT_TRUE(fs::exists(job.part_path));  // kept for the next run
    EXPECT_FALSE(fs::exists(f.game / "evil.txt"));
    // From the job folder `_update/pkg.1`, the entry `../evil.txt` would land here, so this is
    // where an escape by one level would show.
    EXPECT_FALSE(fs::exists(f.game / "_update/evil.txt"));
    EXPECT_FALSE(fs::exists(f.game / "_update/x"));
    // The path is outside the temporary folder and may exist for unrelated reasons, so it counts
    // against the test only when it holds the entry's content.
    EXPECT_FALSE(fs::exists("/tmp/evil.txt") && read_file("/tmp/evil.txt") == "evil");
  }
}

// Adds up what an extraction put on disk for one job, whichever of the two staging places it used.
// A missing file or folder counts as zero, so a package refused before any write gives 0.
uint64_t bytes_below(const fs::path& dir) {
  uint64_t total = 0;
  // A package of one file has no job folder: its file sits beside it in the shard.
  std::error_code ec;
  // The size is added only when `ec` is clear; on a missing file `file_size` returns the largest
  // value, which would spoil the sum.
  if (const auto beside = fs::file_size(shard_file_of(dir), ec); !ec) total += beside;
  if (!fs::is_directory(dir)) return total;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Sizes recorded in the archive are held against the list and an allowance for companions. The
// allowance in the messages is 16777225, which is 16 MiB plus the 9 listed bytes.
TEST(ExtractPackage, WritesNoMoreThanTheRecordedAndListedSizesAllow) {
  const std::string data = "game data";  // the listed file: 9 bytes
  const std::string bomb(300'000, 'z');  // deflates to almost nothing
  struct Case {
    const char* what;
    std::string package;
    std::string message;
    const char* not_written;
    uint64_t max_written;
  };
  // One such companion, 9437184 bytes, fits the allowance. Two make 18874368 and exceed it, so the
  // sum is what gets refused and not a single entry; `c1` may already be on disk by then.
  const std::string nine_mib(9 * 1024 * 1024, 'n');
  // `c.txt` recorded as 10 bytes stops at 11/10 with at most 10 of its bytes written, so the bound
  // is 9 + 10 = 19. A main file recorded as 1000000 bytes against 9 listed is refused with nothing
  // written, hence the bound of 0.
  const std::vector<Case> cases = {
      {"main file recorded larger than listed", with_recorded_size(make_zip({{"a.dat", data}}), "a.dat", 1'000'000),
       "a.dat boyut uyuşmuyor (1000000/9 bayt)", "a.dat", 0},
      {"companion inflating past its recorded size",
       with_recorded_size(make_zip({{"a.dat", data}, {"c.txt", bomb}}), "c.txt", 10), "c.txt eksik açıldı (11/10 bayt)",
       nullptr, data.size() + 10},
      {"companion recorded beyond the allowance",
       with_recorded_size(make_zip({{"a.dat", data}, {"c.txt", bomb}}), "c.txt", 0xFFFFFFF0u),
       "a.dat: paketteki ek dosyalar izin verilen boyutu aşıyor (4294967280/16777225 bayt)", "c.txt", data.size()},
      {"companions summing beyond the allowance", make_zip({{"a.dat", data}, {"c1", nine_mib}, {"c2", nine_mib}}),
       "a.dat: paketteki ek dosyalar izin verilen boyutu aşıyor (18874368/16777225 bayt)", "c2",
       data.size() + nine_mib.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    DownloadJob job = f.job("a.dat", data, c.package);
    auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().error.is_file());
    EXPECT_EQ(result.error().error.file().message, c.message);
    EXPECT_TRUE(result.error().bad_package);
    // Null is for the companion that is written in part: its file exists, so only the byte limit
    // below applies to that case.
    if (c.not_written) {
      EXPECT_FALSE(fs::exists(job.job_dir / c.not_written));
    }
    EXPECT_LE(bytes_below(job.job_dir), c.max_written);
    EXPECT_FALSE(fs::exists(job.job_dir / ".complete"));
  }
}

// The counterpart to the refusals above: 2 MiB beside a main file of 3 bytes is far more than the
// listed size but well under the allowance, and must pass.
TEST(ExtractPackage, CompanionsWithinTheAllowanceAreInstalled) {
  Fixture f;
  const std::string companion(2 * 1024 * 1024, 'c');
  DownloadJob job = f.job("a.dat", "abc", make_zip({{"a.dat", "abc"}, {"big.idx", companion}}));
  auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
  ASSERT_TRUE(result.has_value()) << std::get<FileError>(result.error().error.value).message;
  EXPECT_EQ(fs::file_size(job.job_dir / "big.idx"), companion.size());
}

TEST(ExtractPackage, MainFileWithWrongCrcWritesNothingOfIt) {
  Fixture f;
  // Both contents are 8 bytes long, so the length cannot give the difference away and the CRC has
  // to. The companion comes first in the archive and is found on disk afterwards, which shows that
  // extraction had begun when the main file was refused.
  DownloadJob job = f.job("a.dat", "expected", make_zip({{"c.txt", "companion"}, {"a.dat", "differs!"}}));
  auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(fs::exists(job.job_dir / "c.txt"));
  EXPECT_FALSE(fs::exists(job.job_dir / "a.dat"));
  // Nothing of the refused file may count as progress, or the total would include bytes that have
  // to be fetched again.
  EXPECT_EQ(f.counters.extracted_bytes.load(), 0u);
}

Sha256Digest sha256_of(const std::string& bytes) {
  Sha256 hash;
  hash.add(bytes.data(), bytes.size());
  // `value()` throws if hashing failed, which fails the test instead of comparing against a
  // meaningless digest.
  return hash.finish().value();
}

// Proves the helper that the next test depends on. A CRC-32 has 32 bits of state, so after any
// prefix exactly one 4-byte suffix leads to a given value. Prefixes of 0, 1 and 70000 bytes cover
// the empty start and a long run.
TEST(ForgedCrc, FourAppendedBytesGiveAnyCrc) {
  for (const std::string& prefix : {std::string(), std::string("x"), std::string(70000, 'p')}) {
    for (const uint32_t wanted : {0u, 0xFFFFFFFFu, 0xDEADBEEFu, crc32_of("game data")}) {
      const std::string forged = test::with_forged_crc32(prefix, wanted);
      EXPECT_EQ(forged.size(), prefix.size() + 4);
      EXPECT_TRUE(forged.starts_with(prefix));
      EXPECT_EQ(crc32_of(forged), wanted) << prefix.size() << " " << wanted;
    }
  }
}

// Two contents with the same length and the same CRC-32 differ only in their SHA-256. The forged
// file must fail when the digest is listed and pass when it is not; the good file must pass with
// the digest.
TEST(ExtractPackage, MainFileWithTheListedCrcButAnotherSha256IsRefused) {
  std::string good(300'000, 'g');  // more than one copy buffer: the digest spans reads
  good[123'456] = 'G';
  // 299996 filler bytes plus the 4 computed ones give the same 300000 bytes as the good file, so
  // the length check cannot be what refuses it.
  const std::string forged = test::with_forged_crc32(std::string(good.size() - 4, 'e'), crc32_of(good));
  ASSERT_EQ(crc32_of(forged), crc32_of(good));
  ASSERT_EQ(forged.size(), good.size());

  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "deflated");
    Fixture f;
    DownloadJob job = f.job("a.dat", good, make_zip({{"a.dat", forged, std::nullopt, stored}}));
    job.sha256 = sha256_of(good);
    auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error,
              JobError(FileError{"a.dat: indirilen dosyanın SHA-256 özeti listedekiyle uyuşmuyor"}));
    // Handled as a package that does not match the list: not opened again, not kept for the next run.
    EXPECT_FALSE(result.error().unreadable);
    EXPECT_TRUE(result.error().bad_package);
    EXPECT_FALSE(fs::exists(job.job_dir / ".complete"));
    // With one file in the package the sealed name is the marker, so a file that fails its digest
    // must not carry it; otherwise the next run could take it over.
    EXPECT_FALSE(fs::exists(sealed_file_of(job.job_dir)));
    EXPECT_FALSE(reuse_extracted_job(job).has_value());
  }
  {
    // The CRC alone cannot tell: without a listed digest the forged file passes every check.
    Fixture f;
    DownloadJob job = f.job("a.dat", good, make_zip({{"a.dat", forged}}));
    EXPECT_TRUE(extract_package(job, f.counters, f.stop.get_token(), "client").has_value());
  }
  {
    Fixture f;
    DownloadJob job = f.job("a.dat", good, make_zip({{"a.dat", good}}));
    job.sha256 = sha256_of(good);
    // The last argument demands that the package hold nothing but listed entries. That also needs
    // a listed digest, which is set just above.
    auto result = extract_package(job, f.counters, f.stop.get_token(), "client", true);
    ASSERT_TRUE(result.has_value()) << std::get<FileError>(result.error().error.value).message;
    EXPECT_EQ(read_file(sealed_file_of(job.job_dir)), good);
  }
}

// The flag for listed entries brings two rules: a file entry other than the main file is refused,
// and so is a job without a SHA-256 in the list. Folder entries are ignored, and `A.DAT` still
// counts as the listed `a.dat`.
TEST(ExtractPackage, UnlistedEntriesAreRefusedOnlyWhenListedEntriesAreRequired) {
  const std::string data = "game data";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    bool required;
    bool with_sha256;
    std::string message;  // empty: extracted
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"companion allowed", {{"a.dat", data}, {"c.txt", "x"}}, false, true, "", {"a.dat", "c.txt"}},
      {"companion refused before the main file",
       {{"c.txt", "x"}, {"a.dat", data}},
       true,
       true,
       "a.dat: pakette listede olmayan bir dosya var: c.txt",
       {}},
      {"companion refused after the main file",
       {{"a.dat", data}, {"sub/c.txt", "x"}},
       true,
       true,
       "a.dat: pakette listede olmayan bir dosya var: sub/c.txt",
       {}},
      {"folder entries and another letter case pass", {{"d/", ""}, {"A.DAT", data}}, true, true, "", {"a.dat"}},
      {"no listed digest", {{"a.dat", data}}, true, false, "a.dat: dosya listesinde SHA-256 özeti yok", {}},
      {"no listed digest without the requirement", {{"a.dat", data}}, false, false, "", {"a.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    DownloadJob job = f.job("a.dat", data, make_zip(c.entries));
    if (c.with_sha256) job.sha256 = sha256_of(data);
    auto result = extract_package(job, f.counters, f.stop.get_token(), "client", c.required);
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << std::get<FileError>(result.error().error.value).message;
      EXPECT_EQ(result->files, c.files);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, JobError(FileError{c.message}));
    EXPECT_TRUE(result.error().bad_package);
    // Holds whether the companion comes before or after the main file in the archive: an unlisted
    // file is not written at all, rather than written and removed.
    EXPECT_FALSE(fs::exists(job.job_dir / "c.txt"));
    EXPECT_FALSE(fs::exists(staged_file_path(job.job_dir, "sub/c.txt")));
    EXPECT_FALSE(fs::exists(job.job_dir / ".complete"));
  }
}

// Uses one extracted folder and changes only what the job demands of it, so each answer depends on
// the job and not on the files.
TEST(ReuseExtractedJob, AMarkedFolderIsReusedOnlyWithTheListedDigestAndEntries) {
  const std::string data = "game data";
  Fixture f;
  DownloadJob job = f.job("a.dat", data, make_zip({{"a.dat", data}, {"c.txt", "x"}}));
  ASSERT_TRUE(extract_package(job, f.counters, f.stop.get_token(), "client").has_value());
  EXPECT_TRUE(reuse_extracted_job(job).has_value());
  // A companion is unverified; so is a folder without a digest to compare.
  job.sha256 = sha256_of(data);
  // The folder also holds `c.txt`, which the list says nothing about. The matching digest of
  // `a.dat` does not help when listed entries are required.
  EXPECT_FALSE(reuse_extracted_job(job, true).has_value());
  EXPECT_TRUE(reuse_extracted_job(job).has_value());
  // Same 9-byte length as the staged file, so only comparing the digest can refuse it.
  job.sha256 = sha256_of("game dat!");
  EXPECT_FALSE(reuse_extracted_job(job).has_value());

  Fixture g;
  // A second fixture, because another job in the first one would use the same folder. This package
  // has one file and can therefore satisfy the strict rule, until its digest is taken away below.
  DownloadJob only = g.job("a.dat", data, make_zip({{"a.dat", data}}));
  only.sha256 = sha256_of(data);
  ASSERT_TRUE(extract_package(only, g.counters, g.stop.get_token(), "client", true).has_value());
  EXPECT_TRUE(reuse_extracted_job(only, true).has_value());
  only.sha256.reset();
  EXPECT_FALSE(reuse_extracted_job(only, true).has_value());
}

// A package of one file makes no job folder: its file waits in the shard, and its sealed name is
// its marker.
TEST(ExtractPackage, AOneFilePackageIsStagedInItsShardAndSealedByItsRename) {
  const std::string data = "game data";
  // Both ways of sealing must end in the same state on disk. Grouped is sealed by hand in the loop
  // to stand in for the group commit, and everything after that is shared.
  for (const Sealing sealing : {Sealing::Grouped, Sealing::Own}) {
    SCOPED_TRACE(sealing == Sealing::Own ? "own" : "grouped");
    Fixture f;
    // A folder entry beside the one file does not count as a file.
    DownloadJob job = f.job("data/a.dat", data, make_zip({{"data/", "", std::nullopt}, {"DATA/A.DAT", data}}));
    auto finished = extract_package(job, f.counters, f.stop.get_token(), "client", false, sealing);
    ASSERT_TRUE(finished.has_value()) << std::get<FileError>(finished.error().error.value).message;
    EXPECT_TRUE(finished->in_shard());
    EXPECT_EQ(finished->files, (std::vector<std::string>{"data/a.dat"}));
    EXPECT_FALSE(fs::exists(job.job_dir));
    if (sealing == Sealing::Grouped) {
      // Left to the seal: unsealed, not reused, the package kept.
      EXPECT_EQ(read_file(shard_file_of(job.job_dir)), data);
      // While the file waits for its seal this gives its current path; after the rename it gives
      // nothing, which is checked further down.
      EXPECT_EQ(unsealed_file_of(*finished, "data/a.dat"), shard_file_of(job.job_dir));
      EXPECT_FALSE(fs::exists(sealed_file_of(job.job_dir)));
      EXPECT_TRUE(fs::exists(job.part_path));
      EXPECT_FALSE(reuse_extracted_job(job).has_value());
      // Renames the file from its unsealed to its sealed name. From then on a later run may take
      // it over without the package, which is why the part file is removed only afterwards.
      ASSERT_TRUE(seal_shard_file(*finished).has_value());
      fs::remove(job.part_path);  // as the seal does after the rename
    } else {
      EXPECT_FALSE(fs::exists(job.part_path));
    }
    EXPECT_FALSE(fs::exists(shard_file_of(job.job_dir)));
    EXPECT_EQ(read_file(sealed_file_of(job.job_dir)), data);
    EXPECT_FALSE(unsealed_file_of(*finished, "data/a.dat").has_value());

    // Extraction set this on the job. Clearing it makes sure that the reuse below finds out for
    // itself where the file is staged and sets it again.
    job.staged_in_shard = false;  // as a new run's plan has it
    auto reused = reuse_extracted_job(job);
    ASSERT_TRUE(reused.has_value());
    EXPECT_TRUE(job.staged_in_shard);
    EXPECT_EQ(reused->files, (std::vector<std::string>{"data/a.dat"}));
    // Placing and clearing up are separate steps here, unlike `commit_job`, which does both. With
    // no job folder the returned path is empty, and `remove_emptied_job_folder` has to accept
    // that.
    auto placed = place_job_files(*reused, f.game.path());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    EXPECT_TRUE(placed->job_dir.empty());  // nothing for the sweep
    remove_emptied_job_folder(*placed);
    EXPECT_EQ(read_file(f.game / "data/a.dat"), data);
    EXPECT_FALSE(fs::exists(sealed_file_of(job.job_dir)));
    // Stands for three things at once: the part file, the unsealed name and the sealed name are
    // gone. A leftover of any of them would pile up in the staging folder.
    EXPECT_TRUE(fs::is_empty(f.game / "_update"));
  }
}

// A package downloaded into memory is read from there, its archive times included; no part file
// is looked for or removed.
TEST(ExtractPackage, AHeldPackageIsUnpackedFromMemory) {
  CentralEuropeanTime tz;
  Fixture f;
  const std::string main_data(70000, 'h');
  const auto package = make_zip({
      {"maps/area1.dat", main_data, ZipEntry::Dos{2021, 1, 10, 9, 0, 0}},
      {"maps/area1.idx", "index", ZipEntry::Dos{2021, 1, 10, 9, 0, 0}},
  });
  DownloadJob job = f.job("maps/area1.dat", main_data, package);
  // The fixture always writes a part file. Removing it proves that the bytes come from the
  // `package` argument.
  fs::remove(job.part_path);
  // Grouped goes first because both rounds use the same job folder: it leaves no marker, so a
  // marker seen in the second round comes from that round. The second round also unpacks over the
  // files of the first.
  for (const Sealing sealing : {Sealing::Grouped, Sealing::Own}) {
    SCOPED_TRACE(sealing == Sealing::Own ? "own" : "grouped");
    auto finished = extract_package(job, f.counters, f.stop.get_token(), "client", false, sealing, nullptr, package);
    ASSERT_TRUE(finished.has_value()) << std::get<FileError>(finished.error().error.value).message;
    EXPECT_EQ(finished->files, (std::vector<std::string>{"maps/area1.dat", "maps/area1.idx"}));
    const fs::path main_file = job.job_dir / "maps\\area1.dat";
    EXPECT_EQ(read_file(main_file), main_data);
    EXPECT_EQ(platform::modification_time(main_file), 1610265600.0);  // the archive's, read from memory
    EXPECT_EQ(fs::exists(job.job_dir / ".complete"), sealing == Sealing::Own);
    EXPECT_FALSE(fs::exists(job.part_path));
  }
  // Bytes that are no archive ask for a fresh download, as an unreadable part file does.
  auto refused = extract_package(job, f.counters, f.stop.get_token(), "client", false, Sealing::Grouped, nullptr,
                                 "not a zip archive");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().unreadable);
}

// What a sealed file proves is checked as a marked folder's files are: its length, its digest.
TEST(ReuseExtractedJob, AFileSealedInItsShardIsReusedOnlyWithTheListedLengthAndDigest) {
  const std::string data = "game data";
  struct Case {
    const char* what;
    std::string sealed;  // nothing: a link to a good copy in its place
    bool with_sha256;
    bool reused;
    bool second_name = false;  // also installed: a commit linked it and stopped before its removal
  };
  // The cut file has 4 of 9 bytes and no digest, so its length decides; `game dat!` has the right
  // length, so its digest decides. A link is refused even though it leads to good content, and so
  // is a file with a second hard link.
  const Case cases[] = {
      {"whole", data, true, true},
      {"whole, no listed digest", data, false, true},
      {"cut short", data.substr(0, 4), false, false},
      {"another content", "game dat!", true, false},
      {"a link", "", false, false},
      {"a second name of the installed file", data, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    DownloadJob job = f.job("a.dat", data, make_zip({{"a.dat", data}}));
    if (c.with_sha256) job.sha256 = sha256_of(data);
    if (c.sealed.empty()) {
      write_file(f.game / "elsewhere.dat", data);
      fs::create_symlink(f.game / "elsewhere.dat", sealed_file_of(job.job_dir));
    } else {
      write_file(sealed_file_of(job.job_dir), c.sealed);
    }
    // Must come after the sealed file is written, since a hard link needs an existing file. It
    // gives that file a link count of 2.
    if (c.second_name) fs::create_hard_link(sealed_file_of(job.job_dir), f.game / "a.dat");
    EXPECT_EQ(reuse_extracted_job(job).has_value(), c.reused);
  }
  // Unsealed, the file proves nothing.
  Fixture f;
  DownloadJob job = f.job("a.dat", data, make_zip({{"a.dat", data}}));
  write_file(shard_file_of(job.job_dir), data);
  EXPECT_FALSE(reuse_extracted_job(job).has_value());
}

// Unsealed, a file in its shard proves nothing by its name: only its content, the listed one, lets
// a run after a kill take it instead of fetching the package again.
TEST(ReuseUnsealedFile, TakenOnlyWithTheListedContent) {
  const std::string data = "game data";
  struct Case {
    const char* what;
    std::string content;
    bool with_crc;
    bool with_sha256;
    bool require_listed_entries;
    bool reused;
    bool second_name = false;
  };
  // The zeroed file has the right 9 bytes of length, as a power cut can leave it, and fails on
  // content. A matching CRC-32 is not accepted where listed entries are required; that rule asks
  // for the SHA-256.
  const Case cases[] = {
      {"whole, by its CRC-32", data, true, false, false, true},
      {"whole, by its SHA-256", data, false, true, true, true},
      {"cut short", data.substr(0, 4), true, false, false, false},
      {"zeroed by a power cut", std::string(data.size(), '\0'), true, true, false, false},
      {"nothing listed to check it by", data, false, false, false, false},
      {"no SHA-256 where entries must be listed", data, true, false, true, false},
      {"a second name of another file", data, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    DownloadJob job = f.job("a.dat", data, make_zip({{"a.dat", data}}));
    if (!c.with_crc) job.crc32.reset();
    if (c.with_sha256) job.sha256 = sha256_of(data);
    job.last_modified = 1'600'000'000;
    write_file(shard_file_of(job.job_dir), c.content);
    if (c.second_name) fs::create_hard_link(shard_file_of(job.job_dir), f.game / "elsewhere.dat");
    auto reused = reuse_unsealed_file(job, c.require_listed_entries);
    // Asserted rather than expected, because the lines after it dereference the result.
    ASSERT_EQ(reused.has_value(), c.reused);
    if (!c.reused) continue;
    EXPECT_TRUE(reused->in_shard());
    EXPECT_EQ(reused->files, (std::vector<std::string>{"a.dat"}));
    EXPECT_EQ(unsealed_file_of(*reused, "a.dat"), shard_file_of(job.job_dir));  // left to the seal
    // The file was written moments ago, so the listed time can only come from the reuse itself. A
    // run killed before setting the time would otherwise leave a wrong one behind.
    EXPECT_EQ(platform::modification_time(shard_file_of(job.job_dir)), 1'600'000'000.0);
  }
}

// Markers are not synced one by one: what a power cut may leave of one proves nothing.
TEST(ReuseExtractedJob, AnEmptyZeroedOrCutMarkerIsRefused) {
  const std::string data = "game data";
  Fixture f;
  DownloadJob job = f.job("a.dat", data, make_zip({{"a.dat", data}, {"c.txt", "x"}}));
  ASSERT_TRUE(extract_package(job, f.counters, f.stop.get_token(), "client").has_value());
  const fs::path marker = job.job_dir / ".complete";
  ASSERT_EQ(read_file(marker), "a.dat\r\nc.txt\r\n");
  using namespace std::string_literals;
  // The intact marker is 14 bytes: two names of 5 letters, each with CR LF. The all-zero one and
  // the last one are also 14 bytes, so length does not prove a marker whole. The `s` suffix keeps
  // the zero bytes, where a plain literal would end at the first.
  for (const std::string& torn : {""s, std::string(14, '\0'), "a.dat\r\nc.t"s, "a.dat"s, "a.dat\r\n\0\0\0\0\0\0\0"s}) {
    write_file(marker, torn);
    EXPECT_FALSE(reuse_extracted_job(job).has_value()) << testing::PrintToString(torn);
  }
  // The intact marker is accepted again, which shows that the refusals before it did not remove or
  // change the staged files.
  write_file(marker, "a.dat\r\nc.txt\r\n");
  EXPECT_TRUE(reuse_extracted_job(job).has_value());
}

// Separates two kinds of failure. `unreadable` is set when the part file is no archive or is
// missing, so that it can be fetched again; an entry that fails inside an archive that opens does
// not set it.
TEST(ExtractPackage, UnreadablePackagesAskForAFreshDownloadCorruptEntriesDoNot) {
  {
    Fixture f;
    DownloadJob job = f.job("a.dat", "abc", "this is not a zip archive");
    auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().unreadable);
    EXPECT_TRUE(result.error().error.is_file());
  }
  {
    Fixture f;
    DownloadJob job = f.job("a.dat", "abc", "");
    fs::remove(job.part_path);
    auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().unreadable);
    // The text is the system's own message for a missing file, passed through unchanged.
    EXPECT_EQ(result.error().error, JobError(FileError{"No such file or directory"}));
  }
  {
    // Stored data damaged after the directory was written: the entry fails its CRC on read.
    Fixture f;
    const std::string data(1000, 'q');
    std::string package = make_zip({{"a.dat", data, std::nullopt, true}});
    // The entry is stored without compression, so its data can be found in the package as it is.
    // One byte in the middle is then changed, while the recorded CRC stays as it was.
    const auto at = package.find(data);
    ASSERT_NE(at, std::string::npos);
    package[at + 500] = 'Q';
    DownloadJob job = f.job("a.dat", data, package);
    // With no listed CRC, the one recorded in the archive is what catches the changed byte.
    job.crc32.reset();
    auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().unreadable);
    EXPECT_EQ(result.error().error, JobError(FileError{"CRC error"}));
  }
}

// The stop is requested before extraction starts, so the result does not depend on timing.
// Cancelling is not a fault of the package, and the part file has to stay for the next run.
TEST(ExtractPackage, StopConditionCancels) {
  Fixture f;
  DownloadJob job = f.job("a.dat", "abc", make_zip({{"a.dat", "abc"}}));
  f.stop.request_stop();
  auto result = extract_package(job, f.counters, f.stop.get_token(), "client");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().error.is_cancelled());
  EXPECT_TRUE(fs::exists(job.part_path));
}

// A run meets job folders of each layout: its own (every file one level down), an earlier version's
// (nested folders, as delta assemblies still write them) and a name too long for one level (nested).
TEST(CommitJob, ReusesAndPlacesJobFoldersOfEveryLayout) {
  const std::string data = "game data";
  // The last part is 254 bytes, within the usual limit of 255 for one name. Flattened to one level
  // with `deep\` in front it would be 259 and could not be created, so this file keeps its folder.
  const std::string long_name = "deep/" + std::string(250, 'n') + ".dat";
  struct Case {
    const char* what;
    std::string main;
    bool extracted;  // by this version; otherwise laid out nested by hand
    std::size_t folders_inside;
  };
  // The folder counts follow from the names: `data` and `data/maps` make 2 when nested. The long
  // name needs only `deep`, because `data/c.txt` beside it is still flattened; one job folder can
  // thus hold both layouts.
  const Case cases[] = {
      {"one level", "data/maps/a.dat", true, 0},
      {"nested, from an earlier version", "data/maps/a.dat", false, 2},
      {"too long for one level", long_name, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    DownloadJob job = f.job(c.main, data, make_zip({{c.main, data}, {"data/c.txt", "x"}}));
    if (c.extracted) {
      ASSERT_TRUE(extract_package(job, f.counters, f.stop.get_token(), "client").has_value());
    } else {
      // Lays out by hand what an extraction with nested folders would leave. The marker names the
      // main file first, the order in which the reused files are compared below.
      write_file(job.job_dir / c.main, data);
      write_file(job.job_dir / "data/c.txt", "x");
      write_file(job.job_dir / ".complete", c.main + "\r\ndata/c.txt\r\n");
    }
    std::size_t folders = 0;
    for (const auto& entry : fs::recursive_directory_iterator(job.job_dir)) folders += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, c.folders_inside);

    auto reused = reuse_extracted_job(job);
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ(reused->files, (std::vector<std::string>{c.main, "data/c.txt"}));
    auto committed = commit_job(*reused, f.game.path());
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    EXPECT_EQ(read_file(f.game / c.main), data);
    EXPECT_EQ(read_file(f.game / "data/c.txt"), "x");
    EXPECT_FALSE(fs::exists(job.job_dir));
  }
}

// The plan entry a commit of files staged in `job_dir` refers to.
DownloadJob staged_job(const std::string& name, const fs::path& job_dir) {
  DownloadJob job;
  job.name = name;
  job.relative_path = name;
  job.job_dir = job_dir;
  return job;
}

TEST(CommitJob, MovesEveryFileByRenameAndReplacesReadOnlyTargets) {
  TempDir game;  // a nested job folder, as earlier versions left them
  const fs::path job_dir = game / "_update/pkg.1";
  write_file(job_dir / "bin/client.exe", "new client");
  write_file(job_dir / "deep/er/data.cfg", "cfg");
  write_file(job_dir / ".complete", "bin/client.exe\r\ndeep/er/data.cfg\r\n");
  write_file(game / "bin/client.exe", "old client");
  // Replacing by rename needs write access to the folder, not to the file that is replaced.
  // Opening the old file for writing would fail here for an ordinary user.
  fs::permissions(game / "bin/client.exe", fs::perms::owner_read | fs::perms::group_read);

  struct stat before {};
  // The inode has to be read before the commit, because afterwards the staged path no longer
  // exists.
  ASSERT_EQ(::stat((job_dir / "bin/client.exe").c_str(), &before), 0);
  const DownloadJob job = staged_job("bin/client.exe", job_dir);
  auto committed = commit_job({&job, {"bin/client.exe", "deep/er/data.cfg"}, std::nullopt}, game.path());
  ASSERT_TRUE(committed.has_value()) << committed.error().message();

  EXPECT_EQ(read_file(game / "bin/client.exe"), "new client");
  EXPECT_EQ(read_file(game / "deep/er/data.cfg"), "cfg");
  EXPECT_FALSE(fs::exists(job_dir));
  struct stat after {};
  ASSERT_EQ(::stat((game / "bin/client.exe").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the extracted file itself, renamed into place
  // A new name is linked and its staged name removed: one name left, no copy.
  EXPECT_EQ(fs::hard_link_count(game / "deep/er/data.cfg"), 1u);
}

// The job folder goes away as a whole: listed files are moved out, while the unlisted file and the
// empty folders are deleted with it and do not reach the game folder.
TEST(CommitJob, RemovesTheJobFolderWithWhateverElseWasLeftInIt) {
  TempDir game;
  const fs::path job_dir = game / "_update/pkg.1";
  write_file(job_dir / "deep/er/data.cfg", "cfg");
  write_file(job_dir / "deep/stray.txt", "not listed");
  write_file(job_dir / ".complete", "deep/er/data.cfg\r\n");
  fs::create_directories(job_dir / "empty/folder");
  const DownloadJob job = staged_job("deep/er/data.cfg", job_dir);
  auto committed = commit_job({&job, {"deep/er/data.cfg"}, std::nullopt}, game.path());
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(read_file(game / "deep/er/data.cfg"), "cfg");
  EXPECT_FALSE(fs::exists(job_dir));
  EXPECT_FALSE(fs::exists(game / "deep/stray.txt"));
  // Only the job's own folder is removed. The staging folder around it can hold other jobs.
  EXPECT_TRUE(fs::exists(game / "_update"));
}

// A commit is not undone when it fails halfway: files placed before the failure stay in the game
// folder, and those after it stay staged. The error names the file and the cause.
TEST(CommitJob, StopsAtTheFirstFileThatCannotBePlacedAndNamesIt) {
  TempDir game;
  const fs::path job_dir = game / "_update/pkg.1";
  write_file(job_dir / "first.dat", "placed");
  write_file(job_dir / "blocked.dat", "wants to be a file");
  write_file(job_dir / "last.dat", "never reached");
  // Creates a folder with the name of the file to be placed. A file cannot be renamed over a
  // folder, which gives the expected cause.
  write_file(game / "blocked.dat/inner", "a folder stands here");

  const DownloadJob job = staged_job("first.dat", job_dir);
  auto committed = commit_job({&job, {"first.dat", "blocked.dat", "last.dat"}, std::nullopt}, game.path());
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().file, "blocked.dat");
  EXPECT_TRUE(committed.error().cause == std::errc::is_a_directory) << committed.error().cause.message();
  EXPECT_EQ(read_file(game / "first.dat"), "placed");
  EXPECT_FALSE(fs::exists(game / "last.dat"));
  EXPECT_EQ(read_file(job_dir / "last.dat"), "never reached");
}

// With no threads, `add` removes the folder before it returns; with threads it hands the folder
// over and the removal happens later. Both ways must leave the same result.
TEST(FolderSweep, RemovesEveryEmptiedFolderHandedOverOnItsThreadsOrAtOnceWithout) {
  for (const std::size_t threads : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    TempDir game;
    std::vector<fs::path> folders;
    {
      FolderSweep sweep(threads);
      // More than the queue holds, so hand-overs also wait for room.
      for (int i = 0; i < 1500; ++i) {
        // Spreads 1500 jobs over 16 shard folders, so threads delete side by side within the same
        // parent folder.
        const fs::path job_dir = game / "_update" / std::to_string(i % 16) / ("job" + std::to_string(i));
        write_file(job_dir / ".complete", "a/b/c.dat\r\n");
        fs::create_directories(job_dir / "a/b");  // what a nested file left when it moved
        // Fifteen of the folders also hold a file that no list names, so removal cannot rely on
        // the names it was given.
        if (i % 100 == 0) write_file(job_dir / "stray.txt", "not listed");
        folders.push_back(job_dir);
        // Half of the folders come with the names of the files they held and half without. The
        // sweep has to clear both kinds.
        sweep.add(
            EmptiedJobFolder{job_dir, i % 2 == 0 ? std::vector<std::string>{"a/b/c.dat"} : std::vector<std::string>{}});
        if (threads == 0) {
          EXPECT_FALSE(fs::exists(job_dir));
        }
      }
      // Folders may still be queued or half removed until this returns, so the checks must come
      // after it.
      sweep.finish();
      for (const auto& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
    }
    EXPECT_TRUE(fs::is_directory(game / "_update" / "3"));  // the shards stay for the staging folder's removal
  }
}

// The fields are compared as plain numbers with no conversion to a time, so no time zone is set
// here. Seconds are stored in steps of two, hence the even values. The year has 7 bits counted
// from 1980, so 2107 is the last one that fits: 1980 + 127.
TEST(DosTimes, CentralDirectoryFieldsAreReadAsStored) {
  TempDir dir;
  write_file(dir / "p.zip", make_zip({{"a", "1", ZipEntry::Dos{1999, 12, 31, 23, 59, 58}},
                                      {"b", "2", ZipEntry::Dos{2107, 2, 3, 4, 5, 6}}}));
  auto entries = read_central_directory(dir / "p.zip");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].raw_name, "a");
  ASSERT_TRUE((*entries)[0].modified.has_value());
  EXPECT_EQ((*entries)[0].modified->year, 1999);
  EXPECT_EQ((*entries)[0].modified->second, 58);
  EXPECT_EQ((*entries)[1].modified->year, 2107);
  EXPECT_EQ((*entries)[1].modified->hour, 4);
  // Begins with the letters a zip signature starts with but has no central directory, so the
  // reader must report failure and not an empty list.
  write_file(dir / "bad.zip", "PK nothing");
  EXPECT_FALSE(read_central_directory(dir / "bad.zip").has_value());
}

}  // namespace
}  // namespace launcher
