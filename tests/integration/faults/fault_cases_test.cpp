// The launcher against a tenant server that fails in every way we know of. Each case checks what
// the user is told (dialogs, the saved error log), what the server saw, that the install stayed
// whole, and that the next run against a healthy server converges to the published tree.

#include <fmt/format.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "fault_fixture.h"
#include "updater/extract.h"
#include "updater/staging.h"
#include "zip_builder.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

// The braces take the cause, for example "HTTP 503". Two cases cannot predict the cause and
// compare just the opening words written out again as a literal, so a change of wording here has
// to be made there too.
constexpr std::string_view LOST_CONNECTION =
    "Güncelleme sırasında sunucu bağlantısı koptu ({}), güncelleme bir sonraki açılışta kaldığı yerden devam edecek";
// It begins with the full stop that ends the reason, so a reason is joined to it without
// punctuation of its own. The braces take the missing critical files: both on a fresh folder,
// "zarn.dylib" alone once the old versions are installed.
constexpr std::string_view MISSING_NOTICE =
    ".\n\nOyunun çalışması için gerekli dosyalar eksik:\n{}\n\nLütfen internet bağlantınızı kontrol edip daha sonra "
    "tekrar deneyin.";
// The order counts, because the alert is compared as a whole text.
constexpr std::string_view BOTH_CRITICAL = "zarn.dylib, tiledata.mul";

// Gives the "Range" header of each request for the path, in the order the server recorded them,
// with "-" for a request that had none and so asked from byte zero. The length of the result is
// the number of requests, so one comparison covers both how often the launcher asked and where it
// resumed.
std::vector<std::string> ranges_of(const TestServer& server, std::string_view path) {
  std::vector<std::string> out;
  for (const SeenRequest& r : server.requests()) {
    if (r.path == path) out.push_back(r.header("Range").value_or("-"));
  }
  return out;
}

// Serves both 206 and 416 answers. The Content-Range is sent as given and not checked against the
// body, so a case can make the two disagree on purpose.
Reply with_range(int status, std::string body, std::string content_range) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.header("Content-Range", std::move(content_range));
  return r;
}

// Overwrites the CRC-32 the archive records for its entries, in the local and central headers.
std::string with_recorded_crc(std::string zip, uint32_t crc) {
  // Copies the four bytes in the machine's own order, which matches the ZIP format's little-endian
  // fields on a little-endian machine.
  const auto put = [&](std::size_t at) { std::memcpy(zip.data() + at, &crc, 4); };
  // Headers are found by their signatures and not by parsing; the bound keeps the four compared
  // bytes inside the archive.
  for (std::size_t at = 0; at + 4 <= zip.size(); ++at) {
    // In a local header the CRC-32 follows the signature (4 bytes) and five 2-byte fields: 4 + 10
    // = 14.
    if (zip.compare(at, 4, "PK\x03\x04") == 0) put(at + 14);
    // The central header has one more 2-byte field in front, the version that made the archive, so
    // the CRC-32 sits at 16. Both copies are patched so that the archive agrees with itself and
    // just the data check can fail.
    if (zip.compare(at, 4, "PK\x01\x02") == 0) put(at + 16);
  }
  return zip;
}

// Bytes of every regular file below the folder (links are not followed).
uint64_t bytes_below(const fs::path& dir) {
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status describes the link itself. is_regular_file would follow a link to a file and
    // add the size of its target.
    if (it->symlink_status().type() == fs::file_type::regular) total += it->file_size();
  }
  return total;
}

// Every regular file below the folder, as relative path -> content.
std::map<std::string, std::string> contents_below(const fs::path& dir) {
  // Keyed by relative path, so two snapshots compare equal with == only when the same files are
  // there with the same bytes.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->symlink_status().type() == fs::file_type::regular) {
      out[fs::relative(it->path(), dir).generic_string()] = read_file(it->path());
    }
  }
  return out;
}

// Checks shared by the cases below. The helpers that look at dialogs or the log read what a run
// left behind, so they come after run(). An ASSERT inside a helper ends that helper, not the test
// that called it, so a case goes on to its later checks.
class Faults : public FaultRun {
 protected:
  // A failed session on a fresh folder: the alert names the reason and both critical files.
  void expect_unreachable_alert(const std::string& reason) {
    // Exactly one dialog is expected; the check also guards the access to the first element below.
    const auto calls = dialogs();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].title(), "Sunucuya Ulaşılamadı");
    // The whole text is compared, so this helper fits a folder where both critical files are
    // missing. Cases that install old versions first build the text themselves with "zarn.dylib"
    // alone.
    EXPECT_EQ(calls[0].text(), reason + fmt::format(MISSING_NOTICE, BOTH_CRITICAL));
  }
  // A partial failure: the user was asked, the log was saved and holds each expected line.
  void expect_partial_failure(const std::vector<std::string>& log_lines) {
    const auto calls = dialogs();
    // The question is looked up by its title and not by position, because other dialogs may come
    // before or after it, such as the alert that the log could not be saved.
    const auto asked = std::find_if(calls.begin(), calls.end(),
                                    [](const DialogCall& c) { return c.title() == "Güncelleme Başarısız"; });
    ASSERT_NE(asked, calls.end()) << "the user was not asked about the error log";
    EXPECT_EQ(asked->text(), "Bazı dosyalar güncellenemedi.\n\nHata logunu görmek ister misiniz?");
    // The log is saved, or, when it cannot be (a full disk), shown in the alert that says so.
    std::string log = saved_error_log().value_or("");
    for (const DialogCall& c : calls) {
      // The alert's text replaces whatever was read from the saved log, so a run on a full disk is
      // checked against what the user really saw.
      if (c.title() == "Hata" && c.text().starts_with("Hata logu kaydedilemedi: ")) log = c.text() + "\r\n";
    }
    ASSERT_FALSE(log.empty()) << "no error log was saved or shown";
    // A substring search, so an expected line may stop before a part that varies, as "boyut
    // uyuşmuyor (" does before its figures. The order of the lines is not checked.
    for (const std::string& line : log_lines) EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // A good start means the game ran and no dialog at all was shown; every unexpected dialog is
  // reported as a failure of its own, with its text.
  void expect_started(const ProcessRun& r) {
    EXPECT_TRUE(game_started(r)) << r.output << saved_error_log().value_or("");
    for (const DialogCall& c : dialogs()) ADD_FAILURE() << "unexpected dialog " << c.title() << ": " << c.text();
  }
  void expect_not_started(const ProcessRun& r) { EXPECT_FALSE(game_started(r)) << r.output; }
  // Nothing committed by a failed run: every file still has its old version (or is absent).
  void expect_nothing_committed() {
    // Files without an old version must be absent, which covers a file added to published_ after
    // install_old_versions, such as "big.dat" in the disk space cases.
    for (const PublishedFile& f : published_) {
      if (old_versions_.contains(f.name)) {
        EXPECT_EQ(read_file(game() / f.name), old_versions_.at(f.name)) << f.name;
      } else {
        EXPECT_FALSE(fs::exists(game() / f.name)) << f.name;
      }
    }
  }
};

// --- the network ------------------------------------------------------------------------------

TEST_F(Faults, ResetMidBodyResumesWithRange) {
  install_old_versions();
  publish(published_, [this](const SeenRequest& req, const std::string& zip, int n) -> std::optional<Reply> {
    // Just the first answer for this one package is replaced; an empty optional leaves the normal
    // answer in place.
    if (n > 1 || req.path != package_path_for("tiledata.mul")) return std::nullopt;
    Reply r = Reply::ok(zip);
    r.drop_after = zip.size() / 2;
    return r;
  });
  const ProcessRun r = run();
  expect_started(r);
  const auto ranges = ranges_of(*server_, package_path_for("tiledata.mul"));
  // Has to be an ASSERT, since the next lines index both elements.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "-");
  // The resume offset must be exactly the number of bytes that arrived. For a package of 1001
  // bytes the connection drops after 500, and the second request must say "bytes=500-". One byte
  // off either way would leave a gap or a repeat in the part file.
  EXPECT_EQ(ranges[1], fmt::format("bytes={}-", package_of("tiledata.mul").size() / 2));
  expect_whole();
  expect_tree_equals_published();
}

// No package gets an answer here, whatever its path, so the run cannot make progress anywhere. The
// old "tiledata.mul" is still on disk, which is why the alert names one missing file and not two.
TEST_F(Faults, ConnectionResetEveryTimeStopsTheRunAndKeepsTheOldFiles) {
  install_old_versions();
  publish(published_, [](const SeenRequest&, const std::string&, int) -> std::optional<Reply> {
    Reply r;
    r.no_answer = true;
    return r;
  });
  const ProcessRun r = run();
  expect_not_started(r);
  const auto calls = dialogs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title(), "Sunucuya Ulaşılamadı");
  // The cause in the parentheses comes from the transport and is not compared, so the text is
  // checked in two pieces around it.
  EXPECT_TRUE(calls[0].text().starts_with("Güncelleme sırasında sunucu bağlantısı koptu (")) << calls[0].text();
  EXPECT_NE(calls[0].text().find(fmt::format(MISSING_NOTICE, "zarn.dylib")), std::string::npos) << calls[0].text();
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

// The number passed to the handler starts at 1 for a package's first answer, so every package is
// refused once and then served. For "tiledata.mul" that makes two requests.
TEST_F(Faults, One503IsRetried) {
  publish(published_, [](const SeenRequest&, const std::string&, int n) -> std::optional<Reply> {
    if (n == 1) return Reply::status_only(503);
    return std::nullopt;
  });
  const ProcessRun r = run();
  expect_started(r);
  EXPECT_EQ(server_->count(package_path_for("tiledata.mul")), 2u);
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Faults, BurstOf503StopsTheRunAfterTwoAttemptsWithoutProgress) {
  publish(published_,
          [](const SeenRequest&, const std::string&, int) -> std::optional<Reply> { return Reply::status_only(503); });
  const ProcessRun r = run();
  expect_not_started(r);
  expect_unreachable_alert(fmt::format(LOST_CONNECTION, "HTTP 503"));
  // An upper bound and not an exact count: all packages answer 503, so the run may stop because of
  // another one before this one has its second attempt.
  EXPECT_LE(server_->count(package_path_for("tiledata.mul")), 2u);
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

TEST_F(Faults, FileListAnswering503) {
  publish_clean();
  // Set after publish_clean, so that this handler takes the place of the healthy file list.
  server_->serve("/api/client/v3/filelist", [](const SeenRequest&) { return Reply::status_only(503); });
  const ProcessRun r = run();
  expect_not_started(r);
  expect_unreachable_alert("Güncelleme sunucusuna ulaşılamadı (HTTP 503)");
  // The list is asked for once more after the first 503, and then the run gives up.
  EXPECT_EQ(server_->count("/api/client/v3/filelist"), 2u);
  expect_whole();
  expect_converges();
}

TEST_F(Faults, StallLongerThanTenSecondsIsRetried) {
  publish(published_, [](const SeenRequest& req, const std::string& zip, int n) -> std::optional<Reply> {
    if (n > 1 || req.path != package_path_for("tiledata.mul")) return std::nullopt;
    Reply r = Reply::ok(zip);
    // The stall limit is checked about once a second, so 12 s is past it for certain.
    r.stall = std::chrono::milliseconds(12'000);
    return r;
  });
  const ProcessRun r = run();
  expect_started(r);
  // One stalled request and its retry. Whether the retry resumes or starts from zero is left open
  // here.
  EXPECT_EQ(server_->count(package_path_for("tiledata.mul")), 2u);
  expect_whole();
  expect_tree_equals_published();
}

// The second request asks for the rest but gets a 200 with the package from byte zero. Appending
// that body to the part file would repeat the first third, so the launcher has to notice the
// status and write from the start. The final tree check shows whether it did.
TEST_F(Faults, ServerIgnoringRangeSendsTheWholePackageAgain) {
  publish(published_, [](const SeenRequest& req, const std::string& zip, int n) -> std::optional<Reply> {
    if (req.path != package_path_for("tiledata.mul")) return std::nullopt;
    Reply r = Reply::ok(zip);  // 200 with the whole body, whatever "Range" asked
    if (n == 1) r.drop_after = zip.size() / 3;
    return r;
  });
  const ProcessRun r = run();
  expect_started(r);
  const auto ranges = ranges_of(*server_, package_path_for("tiledata.mul"));
  // Two requests and no third: the full answer is taken as it comes instead of being refused for
  // ignoring the range.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], fmt::format("bytes={}-", package_of("tiledata.mul").size() / 3));
  expect_whole();
  expect_tree_equals_published();
}

// The other packages are served normally, yet expect_nothing_committed must hold for them too: one
// failed download keeps the whole update out of the game folder. A failure while committing is
// different, see TargetReplacedByAFolderFailsThatFileOnly.
TEST_F(Faults, WrongRangeStartEveryTimeFailsTheFileAfterSixAnswers) {
  install_old_versions();
  publish(published_, [](const SeenRequest& req, const std::string& zip, int) -> std::optional<Reply> {
    if (req.path != package_path_for("tiledata.mul")) return std::nullopt;
    // Body and Content-Range agree with each other, so the one thing wrong is the start: the
    // launcher asked from zero and gets byte 7 onwards.
    return with_range(206, zip.substr(7), fmt::format("bytes 7-{}/{}", zip.size() - 1, zip.size()));
  });
  const ProcessRun r = run();
  expect_not_started(r);
  expect_partial_failure(
      {"[DOWNLOAD_FAILED_tiledata.mul] tiledata.mul indirilemedi (sunucu beklenmeyen aralık döndürdü)"});
  // Six is the launcher's limit for answers of this kind; a change to that limit has to be made
  // here as well.
  EXPECT_EQ(server_->count(package_path_for("tiledata.mul")), 6u);
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

// For a package of 1000 bytes, the first answer stops after 500 and the second is "bytes
// 500-999/1001": the right bytes with a total one too high. The launcher must refuse that answer
// but keep its 500 bytes, so the third request repeats the range of the second.
TEST_F(Faults, CompleteLengthAboveTheListedSizeIsAConnectionFaultAndResumes) {
  publish(published_, [](const SeenRequest& req, const std::string& zip, int n) -> std::optional<Reply> {
    if (req.path != package_path_for("tiledata.mul")) return std::nullopt;
    if (n == 1) {
      Reply r = Reply::ok(zip);
      r.drop_after = zip.size() / 2;
      return r;
    }
    if (n == 2) {
      const std::size_t start = zip.size() / 2;
      return with_range(206, zip.substr(start), fmt::format("bytes {}-{}/{}", start, zip.size() - 1, zip.size() + 1));
    }
    return std::nullopt;
  });
  const ProcessRun r = run();
  expect_started(r);
  const auto ranges = ranges_of(*server_, package_path_for("tiledata.mul"));
  ASSERT_EQ(ranges.size(), 3u);
  // Nothing of the too long answer was written; the part file is resumed where it was.
  EXPECT_EQ(ranges[1], ranges[2]);
  // Two equal entries could also both be "-", which would mean the part file had been thrown away.
  EXPECT_NE(ranges[2], "-");
  expect_whole();
  expect_tree_equals_published();
}

// The counterpart of the case above. For a package of 1000 bytes the second answer is "bytes
// 500-998/999", one byte short of the listed size. Here the part file is dropped, and the third
// request carries no range.
TEST_F(Faults, WrongCompleteLengthBelowTheListedSizeDiscardsThePartAndStartsOver) {
  publish(published_, [](const SeenRequest& req, const std::string& zip, int n) -> std::optional<Reply> {
    if (req.path != package_path_for("tiledata.mul")) return std::nullopt;
    if (n == 1) {
      Reply r = Reply::ok(zip);
      r.drop_after = zip.size() / 2;
      return r;
    }
    if (n == 2) {
      const std::size_t start = zip.size() / 2;
      return with_range(206, zip.substr(start, zip.size() - start - 1),
                        fmt::format("bytes {}-{}/{}", start, zip.size() - 2, zip.size() - 1));
    }
    return std::nullopt;
  });
  const ProcessRun r = run();
  expect_started(r);
  const auto ranges = ranges_of(*server_, package_path_for("tiledata.mul"));
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[2], "-") << "after a refused range the download starts from zero";
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Faults, Answer416WithTheFullLengthFinishesWithoutTransfer) {
  auto entries = truthful_entries(published_);
  // With a listed size the launcher could tell by itself that the part file is complete; without
  // one it has to ask the server.
  for (auto& e : entries) e.package_size.reset();  // the list does not tell the package size
  publish(
      published_,
      [](const SeenRequest& req, const std::string& zip, int) -> std::optional<Reply> {
        // Requests without a range get the normal package, so a launcher that ignored the part
        // file would still install, but the check on the ranges below would fail.
        if (req.path != package_path_for("tiledata.mul") || !req.header("Range")) return std::nullopt;
        return with_range(416, "", fmt::format("bytes */{}", zip.size()));
      },
      list_document(entries));
  // Where runs before the shard folders kept it: moved into its shard and resumed.
  write_file(game() / "_update" / (staging_name_of("tiledata.mul", "1") + ".zip.part"), package_of("tiledata.mul"));
  const ProcessRun r = run();
  expect_started(r);
  // One request, answered 416 without a body: the part file was already the package.
  EXPECT_EQ(ranges_of(*server_, package_path_for("tiledata.mul")),
            std::vector<std::string>{fmt::format("bytes={}-", package_of("tiledata.mul").size())});
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Faults, Answer416WithAnotherLengthStartsOver) {
  auto entries = truthful_entries(published_);
  for (auto& e : entries) e.package_size.reset();
  publish(
      published_,
      [](const SeenRequest& req, const std::string&, int) -> std::optional<Reply> {
        if (req.path != package_path_for("tiledata.mul") || !req.header("Range")) return std::nullopt;
        // This length differs from the 1000 bytes in the part file, so the part file cannot be the
        // finished package and has to go.
        return with_range(416, "", "bytes */999999");
      },
      list_document(entries));
  // Written straight to the place inside the shard folder. The package must have at least 1000
  // bytes, or substr would return fewer and the first request would not say "bytes=1000-".
  write_file(part_path_of(game() / "_update", staging_name_of("tiledata.mul", "1")),
             package_of("tiledata.mul").substr(0, 1000));
  const ProcessRun r = run();
  expect_started(r);
  EXPECT_EQ(ranges_of(*server_, package_path_for("tiledata.mul")), (std::vector<std::string>{"bytes=1000-", "-"}));
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Faults, BodyLongerThanAnnouncedOnceIsDownloadedAfresh) {
  publish(published_, [](const SeenRequest& req, const std::string& zip, int n) -> std::optional<Reply> {
    if (n > 1 || req.path != package_path_for("tiledata.mul")) return std::nullopt;
    Reply r = Reply::ok(zip);
    r.announced_length = zip.size() - 200;  // the tail, with the archive's directory, is cut off
    return r;
  });
  const ProcessRun r = run();
  expect_started(r);
  // The cut package is fetched afresh; when the extra bytes were left on a reused connection, the
  // answer read from them has no status line and that attempt is retried too.
  EXPECT_GE(server_->count(package_path_for("tiledata.mul")), 2u);
  // The upper bound keeps the retry on a dirty connection from turning into a loop.
  EXPECT_LE(server_->count(package_path_for("tiledata.mul")), 3u);
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Faults, BodyShorterThanAnnouncedIsCompletedFromThePartFile) {
  auto entries = truthful_entries(published_);
  for (auto& e : entries) e.package_size.reset();  // no listed size to hold the announcement to
  publish(
      published_,
      [](const SeenRequest& req, const std::string& zip, int n) -> std::optional<Reply> {
        if (n > 1 || req.path != package_path_for("tiledata.mul")) return std::nullopt;
        Reply r = Reply::ok(zip);
        // The body is complete but the header promises 500 bytes more, so to the launcher the
        // transfer looks cut off although it holds the whole package.
        r.announced_length = zip.size() + 500;
        return r;
      },
      list_document(entries));
  const ProcessRun r = run();
  expect_started(r);
  // The announced length became the package size, so the next attempt asks for the rest and the
  // 416 answer, naming the length the part file has, finishes it without a byte more.
  EXPECT_EQ(ranges_of(*server_, package_path_for("tiledata.mul")),
            (std::vector<std::string>{"-", fmt::format("bytes={}-", package_of("tiledata.mul").size())}));
  expect_whole();
  expect_tree_equals_published();
}

// The same answer as in the case above, but here the list still gives the package size. The
// launcher can compare the announced length with it and refuse before a byte is stored, so there
// is no part file to resume from.
TEST_F(Faults, LengthAnnouncedBeyondTheListedSizeIsRefusedBeforeWriting) {
  publish(published_, [](const SeenRequest& req, const std::string& zip, int n) -> std::optional<Reply> {
    if (n > 1 || req.path != package_path_for("tiledata.mul")) return std::nullopt;
    Reply r = Reply::ok(zip);
    r.announced_length = zip.size() + 500;
    return r;
  });
  const ProcessRun r = run();
  expect_started(r);
  // Nothing of the first answer was kept, so the retry starts from zero.
  EXPECT_EQ(ranges_of(*server_, package_path_for("tiledata.mul")), (std::vector<std::string>{"-", "-"}));
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Faults, RedirectLoopStopsTheRun) {
  publish(published_, [this](const SeenRequest& req, const std::string&, int) -> std::optional<Reply> {
    if (req.path != package_path_for("tiledata.mul")) return std::nullopt;
    // The address redirects to itself, so following it cannot end on its own; the launcher needs a
    // limit of its own.
    return Reply::status_only(302).header("Location", server_->url(package_path_for("tiledata.mul")));
  });
  const ProcessRun r = run();
  expect_not_started(r);
  const auto calls = dialogs();
  // Although one package loops and the rest are fine, this ends the run with the lost connection
  // alert and not with the question about the error log.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].text().starts_with("Güncelleme sırasında sunucu bağlantısı koptu (")) << calls[0].text();
  expect_whole();
  expect_converges();
}

// --- packages ----------------------------------------------------------------------------------

TEST_F(Faults, TruncatedPackageFailsTheFileAfterOneFreshDownload) {
  install_old_versions();
  // Relies on "tiledata.mul" being the second file of the published tree; the other cases that use
  // index 1 do the same.
  const std::string zip = make_zip({{"tiledata.mul", published_[1].content}});
  // A ZIP keeps its central directory at the end, so half an archive has no directory and cannot
  // be opened at all. The last argument replaces the package served for a name.
  publish(published_, {}, std::nullopt, {{"tiledata.mul", zip.substr(0, zip.size() / 2)}});
  const ProcessRun r = run();
  expect_not_started(r);
  expect_partial_failure({"[DOWNLOAD_FAILED_tiledata.mul] Not a zip archive"});
  // The first download and one fresh one. Both bring the same broken bytes, and after the second
  // the file is given up.
  EXPECT_EQ(server_->count(package_path_for("tiledata.mul")), 2u);
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

TEST_F(Faults, CorruptedPackageDataFailsTheFile) {
  install_old_versions();
  std::string zip = make_zip({{"tiledata.mul", published_[1].content}});
  // XOR with a nonzero value changes every byte it touches. A local header takes 30 bytes and the
  // name "tiledata.mul" 12 more, so starting at 100 spares the header and damages file data. The
  // package needs at least 400 bytes.
  for (std::size_t at = 100; at < 400; ++at) zip[at] = static_cast<char>(zip[at] ^ 0x5a);
  publish(published_, {}, std::nullopt, {{"tiledata.mul", zip}});
  const ProcessRun r = run();
  expect_not_started(r);
  const auto log = saved_error_log();
  ASSERT_TRUE(log);
  // The reason after the code is not compared: damaged data may already fail while it is unpacked
  // or not until its checksum is verified.
  EXPECT_NE(log->find("[DOWNLOAD_FAILED_tiledata.mul] "), std::string::npos) << *log;
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

TEST_F(Faults, EntryFailingItsCrcFailsTheFile) {
  install_old_versions();
  auto entries = truthful_entries(published_);
  entries[1].crc.reset();  // the list gives no CRC, so only the archive's own check can catch it
  // The data is left intact and the recorded checksum is wrong, so unpacking itself succeeds and
  // the mismatch shows up at the end of the entry.
  const std::string zip = with_recorded_crc(make_zip({{"tiledata.mul", published_[1].content}}), 0x12345678);
  publish(published_, {}, list_document(entries), {{"tiledata.mul", zip}});
  const ProcessRun r = run();
  expect_not_started(r);
  expect_partial_failure({"[DOWNLOAD_FAILED_tiledata.mul] CRC error"});
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

TEST_F(Faults, CrcDifferentFromTheListFailsTheFile) {
  install_old_versions();
  auto entries = truthful_entries(published_);
  // The package is sound and passes its own checksum; the failure has to come from the separate
  // comparison with the list.
  entries[1].crc = "DEADBEEF";
  publish(published_, {}, list_document(entries));
  const ProcessRun r = run();
  expect_not_started(r);
  expect_partial_failure({"[DOWNLOAD_FAILED_tiledata.mul] tiledata.mul: indirilen dosya listedeki sürümle uyuşmuyor"});
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

// Test names may hold only letters, digits and underscores, so the paths cannot serve as names.
// These are matched to the values by index: keep both lists in the same order and of the same
// length.
constexpr const char* HOSTILE_ENTRY_CASES[] = {"ZipSlip", "Absolute", "BackslashSlip", "DeepSlip", "DriveLetter"};

class HostileEntries : public Faults, public testing::WithParamInterface<const char*> {};

TEST_P(HostileEntries, EntryOutsideTheJobFolderFailsTheFileAndWritesNothing) {
  install_old_versions();
  std::string entry = GetParam();
  // The sandbox path is not known when the parameters are created, so the absolute path is put in
  // here.
  if (entry.starts_with("{sandbox}")) entry = (sandbox() / "evil_absolute.txt").string();
  // The listed file is present and correct, so the extra entry is the one reason to refuse the
  // package. The package fails as a whole instead of being installed without that entry.
  const std::string zip = make_zip({{"tiledata.mul", published_[1].content}, {entry, "evil\n"}});
  publish(published_, {}, std::nullopt, {{"tiledata.mul", zip}});
  const ProcessRun r = run();
  expect_not_started(r);
  expect_partial_failure({"[DOWNLOAD_FAILED_tiledata.mul] Zip içinde geçersiz dosya yolu: " + entry});
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

// "Data/../../../evil.txt" goes down one folder and up three, so it ends two above its start
// although it begins harmlessly. On Linux a backslash is an ordinary character and "C:" an
// ordinary folder name, so those two entries are refused only if the launcher looks for them
// explicitly.
INSTANTIATE_TEST_SUITE_P(Names, HostileEntries,
                         testing::Values("../../evil.txt", "{sandbox}/evil_absolute.txt", "..\\..\\evil.txt",
                                         "Data/../../../evil.txt", "C:/evil.txt"),
                         [](const auto& info) { return std::string(HOSTILE_ENTRY_CASES[info.index]); });

// An entry naming one of the launcher's own files fails its package; nothing of it is installed,
// the launcher least of all.
constexpr const char* OWN_FILE_CASES[] = {"Launcher", "LauncherUpperCase", "Lock", "StartupLog",
                                          "Marker",   "BrandingCache"};

class OwnFileEntries : public Faults, public testing::WithParamInterface<const char*> {};

TEST_P(OwnFileEntries, FailTheFileAndLeaveTheLauncherAlone) {
  install_old_versions();
  // Read before the run, as the reference for both comparisons below.
  const std::string launcher_before = read_file(game() / "client");
  const std::string entry = GetParam();
  const std::string zip = make_zip({{"tiledata.mul", published_[1].content}, {entry, "#!/bin/sh\necho evil\n"}});
  publish(published_, {}, std::nullopt, {{"tiledata.mul", zip}});
  const ProcessRun r = run();
  expect_not_started(r);
  expect_partial_failure({"[DOWNLOAD_FAILED_tiledata.mul] Zip içinde geçersiz dosya yolu: " + entry});
  EXPECT_EQ(read_file(game() / "client"), launcher_before);
  // The launcher creates this lock file itself, so its existence proves nothing; what matters is
  // that the entry's text did not get into it.
  EXPECT_FALSE(fs::exists(game() / ".client.lock") &&
               read_file(game() / ".client.lock").find("evil") != std::string::npos);
  EXPECT_FALSE(fs::exists(game() / "Data" / "Launcher" / "logo.png"));
  expect_nothing_committed();
  expect_whole();
  expect_converges();
  // Checked again after the healthy run, which must not pick up anything the failed package left
  // in the staging folder.
  EXPECT_EQ(read_file(game() / "client"), launcher_before);
}

// "CLIENT" would be a separate file on a case-sensitive file system and must be refused all the
// same: own names are compared without regard to case.
INSTANTIATE_TEST_SUITE_P(Names, OwnFileEntries,
                         testing::Values("client", "CLIENT", ".client.lock", "error.log", ".complete",
                                         "Data/Launcher/logo.png"),
                         [](const auto& info) { return std::string(OWN_FILE_CASES[info.index]); });

TEST_F(Faults, ListedOwnFilesAreNeverFetched) {
  const std::string launcher_before = read_file(game() / "client");
  auto entries = truthful_entries(published_);
  // These go through the file list and not through a package. The mix of spellings checks that
  // case is ignored here too, and ".complete.tmp" that the marker's temporary name is reserved as
  // well.
  for (const char* name :
       {"client", "Client", ".client.lock", "error.log", "_update", ".complete.tmp", "data/launcher/logo.png"}) {
    entries.push_back({name, "/packages/own.zip", std::nullopt, 10, 5, 0});
  }
  // The package would replace the launcher if it were ever fetched and installed, so the content
  // check below would also show it.
  server_->serve("/packages/own.zip", [](const SeenRequest&) { return Reply::ok(make_zip({{"client", "evil!"}})); });
  publish(published_, {}, list_document(entries));
  const ProcessRun r = run();
  // Such entries are dropped silently: the game starts, no dialog appears, and the rest of the
  // list is installed.
  expect_started(r);
  EXPECT_EQ(server_->count("/packages/own.zip"), 0u);
  EXPECT_EQ(read_file(game() / "client"), launcher_before);
  expect_whole();
  expect_tree_equals_published();
}

// The bombs: at most the listed sizes plus the companion allowance reach the disk.
struct Bomb {
  const char* name;
  // A function and not a finished archive, because parameters are created before a fixture exists
  // and the content of the main file is only known inside the test.
  std::function<std::string(const std::string& main)> package;
  std::string log_line;
};

class Bombs : public Faults, public testing::WithParamInterface<Bomb> {};

TEST_P(Bombs, WriteNoMoreThanTheListedSizesAndTheAllowance) {
  install_old_versions();
  // Counts the launcher and the old versions already in the folder, so the limit below applies to
  // what the run adds.
  const uint64_t before = bytes_below(game());
  const std::string& main = published_[1].content;
  publish(published_, {}, std::nullopt, {{"tiledata.mul", GetParam().package(main)}});
  const ProcessRun r = run();
  expect_not_started(r);
  expect_partial_failure({GetParam().log_line});
  uint64_t listed = 0;
  for (const PublishedFile& f : published_) listed += f.content.size();
  // Measured before expect_converges, while the staging folder still holds what the failed run
  // wrote. Twice the listed sizes leaves room for the healthy jobs that stay staged; anything
  // beyond that and the allowance came out of the bomb.
  EXPECT_LE(bytes_below(game()), before + 2 * listed + COMPANION_ALLOWANCE);
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

INSTANTIATE_TEST_SUITE_P(
    Packages, Bombs,
    testing::Values(
        // 64 MiB of zeros that deflate to a few kilobytes, recorded as 1000 bytes.
        Bomb{"CompanionInflatingPastItsRecordedSize",
             [](const std::string& main) {
               // The entry really inflates to 67,108,864 bytes but is recorded as 1000. Extraction
               // must stop at the first byte too many, hence "1001/1000" in the log.
               return with_recorded_size(make_zip({{"tiledata.mul", main}, {"extra.dat", std::string(64 << 20, '\0')}}),
                                         "extra.dat", 1000);
             },
             "[DOWNLOAD_FAILED_tiledata.mul] extra.dat eksik açıldı (1001/1000 bayt)"},
        Bomb{"CompanionRecordedAt2GiB",
             [](const std::string& main) {
               // Recorded as 2,147,483,632 bytes, 16 short of 2 GiB, while the content is 5 bytes.
               // Little would reach the disk, so the refusal has to rest on the recorded size.
               return with_recorded_size(make_zip({{"tiledata.mul", main}, {"extra.dat", "small"}}), "extra.dat",
                                         0x7FFFFFF0u);
             },
             "[DOWNLOAD_FAILED_tiledata.mul] tiledata.mul: paketteki ek dosyalar izin verilen boyutu aşıyor"},
        Bomb{"MainFileRecordedLargerThanListed",
             [](const std::string& main) {
               // Records 8 MiB more than the real size. The expected line stops at the parenthesis
               // because the figures depend on the main file.
               return with_recorded_size(make_zip({{"tiledata.mul", main}}), "tiledata.mul",
                                         static_cast<uint32_t>(main.size() + (8 << 20)));
             },
             "[DOWNLOAD_FAILED_tiledata.mul] tiledata.mul boyut uyuşmuyor ("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Faults, BodyPastTheListedSizeWithoutLengthNeverGrowsThePartFile) {
  install_old_versions();
  publish(published_, [](const SeenRequest& req, const std::string& zip, int) -> std::optional<Reply> {
    if (req.path != package_path_for("tiledata.mul")) return std::nullopt;
    Reply r = Reply::ok(std::string(zip.size(), 'g') + std::string(4 << 20, 'g'));  // not the package, and longer
    // A chunked body has no Content-Length, so the launcher gets no warning in the headers and has
    // to watch the size while the bytes arrive.
    r.chunked = true;
    return r;
  });
  const ProcessRun r = run();
  expect_not_started(r);
  const auto log = saved_error_log();
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("[DOWNLOAD_FAILED_tiledata.mul] "), std::string::npos) << *log;
  // Its part file never held more than the listed size (the other jobs wait staged beside it).
  const fs::path part = part_path_of(game() / "_update", staging_name_of("tiledata.mul", "1"));
  // A part file that has been removed counts as zero bytes, so both outcomes are accepted.
  EXPECT_LE(fs::exists(part) ? fs::file_size(part) : 0u, package_of("tiledata.mul").size());
  // Without the marker the next run cannot mistake this job for an extracted one.
  EXPECT_FALSE(fs::exists(job_dir_of(game() / "_update", staging_name_of("tiledata.mul", "1")) / ".complete"));
  expect_nothing_committed();
  expect_whole();
  expect_converges();
}

TEST_F(Faults, PackageFollowedByMoreBytesInstallsFromTheListedLength) {
  publish(published_, [](const SeenRequest& req, const std::string& zip, int) -> std::optional<Reply> {
    if (req.path != package_path_for("tiledata.mul")) return std::nullopt;
    // The true package comes first and 1 MiB of other bytes follow. Cutting the body at the listed
    // size leaves a whole package, so a single request is enough, unlike in the case above, where
    // the first bytes were wrong too.
    Reply r = Reply::ok(zip + std::string(1 << 20, 'g'));
    r.chunked = true;
    return r;
  });
  const ProcessRun r = run();
  expect_started(r);
  EXPECT_EQ(server_->count(package_path_for("tiledata.mul")), 1u);
  expect_whole();
  expect_tree_equals_published();
}

// --- staging names -----------------------------------------------------------------------------

TEST_F(Faults, NamesWhoseKeysCollideAndLongPathsInstallSideBySide) {
  // This name and the next become the same if "/" is simply turned into "_", so their staging
  // names must keep them apart, or one job would overwrite the other.
  published_.push_back({"maps/a.dat", "the map in a folder\n"});
  published_.push_back({"maps_a.dat", "the map beside it\n"});
  // 120 + 1 + 129 = 250 bytes, and each part is within the usual limit of 255 for a single name.
  // Flattened into one name with a suffix such as ".1.zip.part" it would need 261, so a staging
  // name cannot be built from the full path.
  published_.push_back({std::string(120, 'd') + "/" + std::string(129, 'f'), "a legal 250-byte path\n"});
  publish_clean();
  const ProcessRun r = run();
  expect_started(r);
  expect_whole();
  expect_tree_equals_published();
  // A second run has nothing to do.
  const std::size_t requests = server_->requests().size();
  expect_converges();
  for (std::size_t i = requests; i < server_->requests().size(); ++i) {
    EXPECT_FALSE(server_->requests()[i].path.starts_with("/packages/")) << server_->requests()[i].path;
  }
}

TEST_F(Faults, LeftoversUnderOldStagingNamesAreCleared) {
  write_file(game() / "_update" / "tiledata.mul.1.zip.part", "an older run's part file");
  // The marker says the job is complete, but the folder lacks the file itself. A launcher that
  // trusted it would skip the download and leave "tiledata.mul" out.
  write_file(game() / "_update" / "tiledata.mul.1" / ".complete", "tiledata.mul\r\n");
  publish_clean();
  const ProcessRun r = run();
  expect_started(r);
  expect_whole();
  expect_tree_equals_published();  // the staging folder is gone too
}

// --- letter case -------------------------------------------------------------------------------

TEST_F(Faults, MainFileIsInstalledUnderItsListedSpelling) {
  published_.push_back({"Data/Tiles.MUL", "tiles under a mixed-case name\n"});
  // The entry differs from the listed name in case alone. It must be matched to the listing and
  // then written under the listed spelling, not under its own.
  const std::string zip = make_zip({{"DATA/TILES.MUL", published_.back().content}});
  publish(published_, {}, std::nullopt, {{"Data/Tiles.MUL", zip}});
  const ProcessRun r = run();
  expect_started(r);
  expect_whole();
  expect_tree_equals_published();
  // On a case-sensitive file system a second folder would appear if the spelling from the archive
  // were used.
  EXPECT_FALSE(fs::exists(game() / "DATA"));
  // Found where it is listed, so the next run downloads nothing.
  const std::size_t requests = server_->requests().size();
  publish(published_, {}, std::nullopt, {{"Data/Tiles.MUL", zip}});
  expect_started(run());
  for (std::size_t i = requests; i < server_->requests().size(); ++i) {
    EXPECT_FALSE(server_->requests()[i].path.starts_with("/packages/")) << server_->requests()[i].path;
  }
}

// --- the file list -----------------------------------------------------------------------------

TEST_F(Faults, InvalidListedNamesAreDroppedAndNeverFetched) {
  auto entries = truthful_entries(published_);
  // "_UPDATE/evil.dat" points into the staging folder with other letters, and "a/../../evil.dat"
  // ends one level above the game folder. Each bad entry is dropped by itself, so the valid ones
  // still install.
  for (const char* name : {"../evil.dat", "/etc/evil.dat", "C:/evil.dat", "_UPDATE/evil.dat", "a/../../evil.dat"}) {
    entries.push_back({name, "/packages/evil.zip", std::nullopt, 10, 5, 0});
  }
  server_->serve("/packages/evil.zip", [](const SeenRequest&) { return Reply::ok(make_zip({{"evil.dat", "evil!"}})); });
  publish(published_, {}, list_document(entries));
  const ProcessRun r = run();
  expect_started(r);
  EXPECT_EQ(server_->count("/packages/evil.zip"), 0u);
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Faults, DuplicateListedNamesInstallTheFirstOnly) {
  auto entries = truthful_entries(published_);
  // Equal to "tiledata.mul" when case is ignored. The truthful entries come first in the list, so
  // they are the ones to be kept.
  entries.push_back({"TILEDATA.MUL", "/packages/second.zip", std::nullopt, 10, 5, 0});
  // With the backslash read as a slash and the empty and "." parts removed, this is
  // "Data/maps/area0.dat". Duplicates must be found after that clean-up, since the raw texts
  // differ.
  entries.push_back({"Data\\maps//./area0.dat", "/packages/second.zip", std::nullopt, 10, 5, 0});
  server_->serve("/packages/second.zip", [](const SeenRequest&) { return Reply::ok(make_zip({{"x", "y"}})); });
  publish(published_, {}, list_document(entries));
  const ProcessRun r = run();
  expect_started(r);
  EXPECT_EQ(server_->count("/packages/second.zip"), 0u);
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Faults, FileListOverTenMebibytes) {
  std::string list = list_document(truthful_entries(published_));
  // Trailing spaces are allowed after a JSON document, so the list stays valid and the size alone
  // is wrong: 10,485,760 bytes of padding on top of the list itself.
  list += std::string(10 * 1024 * 1024, ' ');
  publish(published_, {}, list);
  const ProcessRun r = run();
  expect_not_started(r);
  const auto calls = dialogs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].text().starts_with("Güncelleme sunucusuna ulaşılamadı (")) << calls[0].text();
  EXPECT_EQ(server_->count(package_path_for("tiledata.mul")), 0u);
  expect_whole();
  expect_converges();
}

struct BadList {
  const char* name;
  std::string document;
  // The reason alone; the test adds the notice about the missing file.
  std::string reason;
};

class BadLists : public Faults, public testing::WithParamInterface<BadList> {};

TEST_P(BadLists, AreRefusedWithTheReadersText) {
  install_old_versions();
  publish(published_, {}, GetParam().document);
  const ProcessRun r = run();
  expect_not_started(r);
  const auto calls = dialogs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text(), GetParam().reason + fmt::format(MISSING_NOTICE, "zarn.dylib"));
  expect_nothing_committed();
  // A list that cannot be read in full is not used in part: no package is asked for, not even for
  // entries before the error.
  for (const SeenRequest& seen : server_->requests()) EXPECT_FALSE(seen.path.starts_with("/packages/")) << seen.path;
  expect_whole();
  expect_converges();
}

// The columns count from 1 and depend on every character of the documents. The truncated one is 14
// characters long; 81 is the closing quote of the second "size"; 84 is the brace that closes
// "original_file", where the reader knows the field is missing. The last document is valid JSON,
// so its refusal comes from the check for an empty list.
INSTANTIATE_TEST_SUITE_P(
    Documents, BadLists,
    testing::Values(
        BadList{"Truncated", R"({"zip_files":[)",
                "Sunucudan dosya listesi alınamadı (syntax error: EOF while parsing a list at line 1 column 14)"},
        BadList{
            "DuplicateMember",
            R"({"zip_files":[{"zip_file":{"url":"u"},"original_file":{"name":"a","size":1,"size":2,"last_modified":1}}]})",
            "Sunucudan dosya listesi alınamadı (duplicate field `size` at line 1 column 81)"},
        BadList{"MissingSize",
                R"({"zip_files":[{"zip_file":{"url":"u"},"original_file":{"name":"a","last_modified":1}}]})",
                "Sunucudan dosya listesi alınamadı (missing field `size` at line 1 column 84)"},
        BadList{"Empty", R"({"zip_files":[]})", "Sunucudan boş dosya listesi geldi"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the game folder ---------------------------------------------------------------------------

TEST_F(Faults, TargetReplacedByAFolderFailsThatFileOnly) {
  // A file cannot be renamed over a folder, and with something inside, the folder cannot be taken
  // for an empty leftover either.
  fs::create_directories(game() / "tiledata.mul" / "inside");
  publish_clean();
  const ProcessRun r = run();
  expect_not_started(r);
  expect_partial_failure({"[COMMIT_FAILED] tiledata.mul: Is a directory"});
  EXPECT_TRUE(fs::is_directory(game() / "tiledata.mul"));
  // The blocked file holds back nobody else: the other files are installed.
  for (const PublishedFile& f : published_) {
    if (f.name != "tiledata.mul") {
      EXPECT_EQ(read_file(game() / f.name), f.content) << f.name;
    }
  }
  // The user clears the folder away; the next run installs from what the failed one left.
  fs::remove_all(game() / "tiledata.mul");
  // Taken without a path, so it counts all bodies, the file list included.
  const uint64_t before = server_->body_bytes_sent();
  expect_converges();
  // Zero cannot be demanded, because the file list is fetched again. Staying below the size of
  // this one package shows that it was not downloaded a second time.
  EXPECT_LT(server_->body_bytes_sent() - before, package_of("tiledata.mul").size()) << "the extracted job was reused";
}

// Links where the launcher expects its own folders and files are removed, never followed: the
// folder they point to keeps its files and permissions.
class Links : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    write_file(outside_ / "keep.dat", "outside, not the launcher's\n");
    write_file(outside_ / "_old" / "keep.old", "outside too\n");
    // Read-only, so a launcher that loosens permissions before it deletes or overwrites would also
    // be noticed.
    fs::permissions(outside_ / "keep.dat", fs::perms(0444));
    // Taken last, once all files are in place. A case that adds files outside has to take it again
    // before its run.
    before_ = contents_below(outside_.path());
  }
  void expect_outside_untouched() {
    EXPECT_EQ(contents_below(outside_.path()), before_);
    // The content comparison does not cover permissions, so they are checked separately.
    EXPECT_EQ(fs::status(outside_ / "keep.dat").permissions() & fs::perms::all, fs::perms(0444));
  }
  TempDir outside_;
  std::map<std::string, std::string> before_;
};

TEST_F(Links, StagingFolderLinkIsReplacedByAFolder) {
  // If the link were followed, packages would be staged in the outside folder, and clearing the
  // staging folder afterwards would delete the files kept there.
  fs::create_directory_symlink(outside_.path(), game() / "_update");
  publish_clean();
  const ProcessRun r = run();
  expect_started(r);
  expect_outside_untouched();
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Links, OldFilesFolderLinkIsRemovedWithoutEmptyingItsTarget) {
  fs::create_directories(game() / "_update");
  // The launcher empties this folder of old files. Through the link that would delete "keep.old",
  // so the link itself has to be removed.
  fs::create_directory_symlink(outside_ / "_old", game() / "_update" / "_old");
  publish_clean();
  const ProcessRun r = run();
  expect_started(r);
  expect_outside_untouched();
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Links, PartFileAndJobFolderLinksAreNotWrittenThrough) {
  const fs::path staging = game() / "_update";
  fs::create_directories(staging);
  // Sits where older runs kept their part files, a place the launcher still looks in, so moving or
  // resuming it must not write into "keep.dat".
  fs::create_symlink(outside_ / "keep.dat", staging / (staging_name_of("tiledata.mul", "1") + ".zip.part"));
  // A job folder link with a marker would have its target's files installed.
  write_file(outside_ / "job" / ".complete", "zarn.dylib\r\n");
  write_file(outside_ / "job" / "zarn.dylib", read_file(DEMO_GAME_LIBRARY));
  for (const PublishedFile& f : published_) {
    if (f.name == "tiledata.mul") write_file(outside_ / "tiledata.mul", f.content);  // a whole, listed copy
  }
  // The snapshot from SetUp no longer fits, since the job and the file copy were added above.
  before_ = contents_below(outside_.path());
  const fs::path job_dir = job_dir_of(staging, staging_name_of("zarn.dylib", "1"));
  // Only the parent is created, because the link has to take the job folder's own name.
  fs::create_directories(job_dir.parent_path());
  fs::create_directory_symlink(outside_ / "job", job_dir);
  // So would a link at a one-file package's sealed name.
  const fs::path sealed = sealed_file_of(job_dir_of(staging, staging_name_of("tiledata.mul", "1")));
  fs::create_directories(sealed.parent_path());
  fs::create_symlink(outside_ / "tiledata.mul", sealed);
  publish_clean();
  const ProcessRun r = run();
  expect_started(r);
  expect_outside_untouched();
  // The linked content is correct, so the installed tree would look right either way; the request
  // count is what shows that the link was not accepted.
  EXPECT_EQ(server_->count(package_path_for("zarn.dylib")), 1u) << "the linked job was taken as extracted";
  EXPECT_EQ(server_->count(package_path_for("tiledata.mul")), 1u) << "the linked sealed file was taken as extracted";
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Links, GameFileLinkIsReplacedAndItsTargetNeverChanged) {
  fs::create_symlink(outside_ / "keep.dat", game() / "tiledata.mul");
  publish_clean();
  const ProcessRun r = run();
  expect_started(r);
  // Asks about the name itself; a check that follows links would also pass with the link still in
  // place.
  EXPECT_EQ(fs::symlink_status(game() / "tiledata.mul").type(), fs::file_type::regular);
  expect_outside_untouched();
  expect_whole();
  expect_tree_equals_published();
}

// Without a display the launcher notes in "error.log" that its window could not open.
TEST_F(Links, StartupErrorFileLinkIsReplacedAndItsTargetNeverChanged) {
  fs::create_symlink(outside_ / "keep.dat", game() / "error.log");
  publish_clean();
  const ProcessRun r = run();
  expect_started(r);
  EXPECT_EQ(fs::symlink_status(game() / "error.log").type(), fs::file_type::regular);
  // The note is there, so it was written to a new file in the game folder and not lost along with
  // the link.
  EXPECT_TRUE(read_file(game() / "error.log").starts_with("Güncelleme penceresi açılamadı: "));
  expect_outside_untouched();
  expect_whole();
  expect_tree_equals_published();
}

TEST_F(Faults, StagingNameTakenByAPlainFileIsReplacedByTheFolder) {
  // A plain file at this name would make every attempt to create the staging folder fail until it
  // is removed.
  write_file(game() / "_update", "not a folder");
  publish_clean();
  const ProcessRun r = run();
  expect_started(r);
  expect_whole();
  expect_tree_equals_published();
}

// A tmpfs mounted over the game folder (root only), unmounted again at the end.
class MountedGameFolder : public Faults {
 protected:
  bool mount_game(const std::string& options) {
    // Kept in memory because the folder is emptied next and the mount starts out empty.
    const std::string client = read_file(game() / "client");
    fs::remove_all(game());
    fs::create_directories(game());
    // Returns with the folder emptied and no launcher in it, so the caller must skip the test;
    // errno still tells why.
    if (::mount("tmpfs", game().c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    // Set as soon as the mount exists, so that TearDown unmounts it even if a later step fails.
    mounted_ = true;
    write_file(game() / "client", client);
    fs::permissions(game() / "client", fs::perms(0755));
    return true;
  }
  // Passing 0 as flags makes a read-only mount writable again, and a larger size in the options
  // gives it more room; the files stay.
  void remount(unsigned long flags, const std::string& options) {
    ASSERT_EQ(::mount("tmpfs", game().c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()), 0)
        << std::strerror(errno);
  }
  void TearDown() override {
    // Comes before the base class cleans up, since a mount point cannot be removed. A detached
    // unmount also works while a process still has a file open there.
    if (mounted_) ::umount2(game().c_str(), MNT_DETACH);
    Faults::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(MountedGameFolder, ReadOnlyGameFolderChangesNothing) {
  // Room for the launcher (a sanitizer build is about 64 MiB) and the game beside it.
  const std::string size = fmt::format("size={}k,mode=0755", fs::file_size(game() / "client") / 1024 + 65536);
  if (!mount_game(size)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  install_old_versions();
  // Comes after the old versions are written; from here on neither the test nor the launcher can
  // change the folder.
  remount(MS_RDONLY, size);
  publish_clean();
  const ProcessRun r = run();
  expect_not_started(r);
  EXPECT_TRUE(server_->requests().empty()) << "a launcher that cannot take its lock talks to nobody";
  expect_nothing_committed();
  expect_whole();
  remount(0, size);
  expect_converges();
}

TEST_F(MountedGameFolder, TooLittleSpaceForThePlanEndsTheRunBeforeAnyDownload) {
  const auto client_size = fs::file_size(game() / "client");
  // The launcher's size in KiB plus 256 KiB of room, far too little for the 1 MiB file added
  // below.
  const std::string size = fmt::format("size={}k,mode=0755", client_size / 1024 + 256);
  if (!mount_game(size)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  install_old_versions();
  // A fixed seed gives the same bytes on each run. Random bytes do not compress, so the package
  // takes about 1 MiB as well, and package and file together need the 2 MB the alert names.
  std::mt19937 random(7);
  std::string big(1024 * 1024, '\0');
  for (char& c : big) c = static_cast<char>(random());
  published_.push_back({"big.dat", big});
  publish_clean();
  const ProcessRun r = run();
  expect_not_started(r);
  const auto calls = dialogs();
  ASSERT_EQ(calls.size(), 1u);
  // Both figures are named: the plan's two packages and files of about 2 MB, and the free space.
  EXPECT_TRUE(calls[0].text().starts_with("Diskte yeterli boş alan yok: güncelleme için 2")) << calls[0].text();
  EXPECT_NE(calls[0].text().find(" MB gerekiyor, boş alan "), std::string::npos) << calls[0].text();
  EXPECT_NE(calls[0].text().find(" KB."), std::string::npos) << calls[0].text();
  for (const SeenRequest& seen : server_->requests()) EXPECT_FALSE(seen.path.starts_with("/packages/")) << seen.path;
  expect_nothing_committed();
  expect_whole();
  // With 8 MiB beside the launcher the same plan fits.
  remount(0, fmt::format("size={}k,mode=0755", client_size / 1024 + 8192));
  expect_converges();
}

TEST_F(MountedGameFolder, DiskFillingUpAnywayFailsTheFileOnceAndTheNextRunFinishes) {
  const auto client_size = fs::file_size(game() / "client");
  const std::string size = fmt::format("size={}k,mode=0755", client_size / 1024 + 256);
  if (!mount_game(size)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  install_old_versions();
  std::mt19937 random(7);
  std::string big(1024 * 1024, '\0');
  for (char& c : big) c = static_cast<char>(random());
  published_.push_back({"big.dat", big});
  // The list understates the file, so the space check passes and the disk fills during the download.
  auto entries = truthful_entries(published_);
  // The plan now counts 10 bytes for a file of 1,048,576, so the check before the download finds
  // enough room.
  entries.back().size = 10;
  entries.back().package_size.reset();
  publish(published_, {}, list_document(entries));
  const ProcessRun r = run();
  expect_not_started(r);
  // The log itself may not fit on the full disk; expect_partial_failure then reads it from the
  // alert.
  expect_partial_failure({"[DOWNLOAD_FAILED_big.dat] No space left on device"});
  EXPECT_EQ(server_->count(package_path_for("big.dat")), 1u) << "a full disk is not refilled in the same run";
  expect_nothing_committed();
  expect_whole();
  remount(0, fmt::format("size={}k,mode=0755", client_size / 1024 + 8192));
  expect_converges();
}

// --- the launcher itself -----------------------------------------------------------------------

TEST_F(Faults, SelfUpdatePackageWithoutClientKeepsTheLauncher) {
  const std::string launcher_before = read_file(game() / "client");
  publish(published_, [](const SeenRequest& req, const std::string&, int) -> std::optional<Reply> {
    if (req.path == package_path_for("tiledata.mul")) return Reply::status_only(404);  // to see the log
    return std::nullopt;
  });
  server_->serve("/api/client/v3/updater", [this](const SeenRequest&) {
    // Announces a mandatory newer version, so the launcher goes on to fetch the package.
    return Reply::ok("<version>3.2</version><url>" + server_->url("/launcher.zip") + "</url><mandatory>1</mandatory>");
  });
  // The entry is spelled "Client". The launcher's own file must be matched exactly here, so this
  // package counts as one without a launcher.
  server_->serve_body("/launcher.zip", make_zip({{"Client", "#!/bin/sh\necho evil > evil.txt\n"}}));
  const ProcessRun r = run({true, true, false});
  expect_not_started(r);
  EXPECT_EQ(read_file(game() / "client"), launcher_before);
  // Fetched once: a package that arrived whole but lacks the launcher is not downloaded again.
  EXPECT_EQ(server_->count("/launcher.zip"), 1u);
  // Both lines must be in one log: the failed self-update did not keep the launcher from going on
  // to the game files.
  expect_partial_failure(
      {"[SELF_UPDATE_DOWNLOAD] güncelleme paketinde client yok", "[DOWNLOAD_FAILED_tiledata.mul] HTTP 404"});
  // No unpacked launcher may stay behind, where a later run could swap it in.
  EXPECT_FALSE(fs::exists(game() / "_update" / "_self" / "client.exe.new"));
  expect_whole();
  expect_converges();
}

}  // namespace
}  // namespace launcher::test
