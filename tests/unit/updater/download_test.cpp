/*
 * Runs package downloads against a local test server and checks the part file, the requests sent,
 * the error returned and the byte counters after each. A fixture makes the job, may leave a part
 * file from an earlier run, and then downloads over one connection, into memory, or in chunks over
 * several connections. Most tests script the server's answers first, since the retry and resume
 * rules show only in how the next request reacts to the last answer. The last tests cover the
 * header readers, counter arithmetic and retry pause on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "download_fixture.h"
#include "test_server.h"
#include "updater/byte_counts.h"

namespace launcher {
namespace {

using test::DownloadFixture;
using test::package_bytes;
using test::read_file;
using test::Reply;
using test::SeenRequest;
using test::TestServer;

constexpr std::size_t PACKAGE_SIZE = 700 * 1024;  // more than two buffers

// Directories are left out and paths are relative to the root. The iteration order is unspecified,
// so callers compare against a list of one file.
std::vector<std::string> files_below(const std::filesystem::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  return files;
}

// Counts a job as the scheduler would have: the part file's length went into both counters.
void expect_counted(const DownloadFixture& f, const DownloadJob& job, std::size_t part) {
  // A missing part file counts as length zero, so the same check serves downloads whose part was
  // removed. File, job and shared counter must agree, or progress would drift from what is on
  // disk.
  EXPECT_EQ(std::filesystem::exists(job.part_path) ? std::filesystem::file_size(job.part_path) : 0u, part);
  EXPECT_EQ(job.downloaded.load(), static_cast<int64_t>(part));
  EXPECT_EQ(f.counters.downloaded_bytes.load(), part);
}

TEST(DownloadPackage, FreshDownloadStreamsIntoTheStagingFolderOnly) {
  const std::string body = package_bytes(PACKAGE_SIZE);
  TestServer server;
  // The first request of a fresh download must not ask for a range, as there is nothing to resume.
  server.expect("/p.zip", Reply::ok(body), [](const SeenRequest& r) {
    EXPECT_EQ(r.header("User-Agent").value_or(""), "Quillbeck-Client-Updater/2.0");
    EXPECT_FALSE(r.header("Range"));
    EXPECT_FALSE(r.header("Cache-Control"));
  });
  DownloadFixture f;
  // No package size is given here, so the job starts with 0 and has to learn 716,800 from the
  // answer. The server matches the path without the query.
  DownloadJob job = f.job(server.url("/p.zip?v=7"));
  ASSERT_TRUE(f.download(job));
  EXPECT_EQ(read_file(job.part_path), body);
  EXPECT_EQ(job.package_size, static_cast<int64_t>(PACKAGE_SIZE));
  EXPECT_EQ(job.total_bytes, static_cast<int64_t>(PACKAGE_SIZE));
  // The total started at 0 for this job, so learning the size must add it once to the shared total
  // as well as to the job.
  EXPECT_EQ(f.counters.total_download_bytes.load(), PACKAGE_SIZE);
  EXPECT_EQ(f.counters.session_bytes.load(), PACKAGE_SIZE);
  expect_counted(f, job, PACKAGE_SIZE);
  // Looks below the whole temporary folder, not just the staging folder, so a stray file anywhere
  // in it fails the test.
  EXPECT_EQ(files_below(f.dir.path()), std::vector<std::string>{"_update/maps_area0.dat.7.zip.part"});
}

TEST(DownloadPackage, ResumesFromThePartFile) {
  const std::string body = package_bytes(PACKAGE_SIZE);
  TestServer server;
  server.serve_body("/p.zip", body);
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"), PACKAGE_SIZE);
  // These are true leading bytes of the package, so appending the rest gives the whole body. The
  // next byte wanted is number 100,000, counted from zero, which is what "Range" must name.
  f.leave_part(job, body.substr(0, 100'000));
  ASSERT_TRUE(f.download(job));
  EXPECT_EQ(read_file(job.part_path), body);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Range").value_or(""), "bytes=100000-");
  // Session bytes count only what came over the connection in this run: 716,800 - 100,000 =
  // 616,800. The downloaded count also includes the part left earlier.
  EXPECT_EQ(f.counters.session_bytes.load(), PACKAGE_SIZE - 100'000);
  EXPECT_EQ(f.counters.total_download_bytes.load(), PACKAGE_SIZE);
  expect_counted(f, job, PACKAGE_SIZE);
}

TEST(DownloadPackage, ServerIgnoringRangeRestartsThePartInTheSameAttempt) {
  const std::string body = package_bytes(PACKAGE_SIZE);
  TestServer server;
  // The answer is a plain 200 with the whole body although a range was asked for. Appending it to
  // the old part would corrupt the file.
  server.expect("/p.zip", Reply::ok(body),
                [](const SeenRequest& r) { EXPECT_EQ(r.header("Range").value_or(""), "bytes=5000-"); });
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"));
  // Filler that differs from the body, so leftovers would show up in the comparison.
  f.leave_part(job, std::string(5000, 'g'));
  ASSERT_TRUE(f.download(job));
  EXPECT_EQ(read_file(job.part_path), body);
  EXPECT_EQ(f.counters.session_bytes.load(), PACKAGE_SIZE);
  // The 5000 old bytes have to be taken back out of the counters when the part restarts; otherwise
  // they would show 721,800.
  expect_counted(f, job, PACKAGE_SIZE);
}

TEST(DownloadPackage, KnownSizeFollowedByALongerBodyWithoutLengthFillsThePartToTheSizeOnly) {
  const std::string package = package_bytes(1000);
  TestServer server;
  server.serve("/p.zip", [&](const SeenRequest&) {
    // The body is 301,000 bytes long against a known size of 1000, so the limit has to be applied
    // while reading.
    Reply r = Reply::ok(package + package_bytes(300'000, 9));
    r.chunked = true;  // no Content-Length to refuse it by
    return r;
  });
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"), 1000);
  // The attempt fails as a connection fault; the next one finds the part file complete.
  ASSERT_TRUE(f.download(job));
  EXPECT_EQ(server.count("/p.zip"), 1u);
  EXPECT_EQ(read_file(job.part_path), package);
  expect_counted(f, job, 1000);
  // The bytes past the known size are not counted as received either.
  EXPECT_EQ(f.counters.session_bytes.load(), 1000u);
  EXPECT_EQ(f.counters.total_download_bytes.load(), 1000u);
}

TEST(DownloadPackage, AnnouncedLengthsBeyondTheKnownSizeAreConnectionFaults) {
  const std::string package = package_bytes(1000);
  // An empty summary marks the row that ends as a file error; the others expect a connection error
  // with this text.
  struct Case {
    const char* what;
    std::function<Reply(const SeenRequest&)> answer;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"Content-Length", [&](const SeenRequest&) { return Reply::ok(package + std::string(4000, 'x')); },
       "İndirme bilinen paket boyutunu aştı (5000/1000 bayt)"},
      {"Content-Range total",
       [&](const SeenRequest&) {
         Reply r;
         r.status = 206;
         r.body = package.substr(300);
         r.header("Content-Range", "bytes 300-999/18446744073709551000");
         return r;
       },
       // Above the signed range the total is absent: a refused range, no overflow.
       ""},
      {"Content-Range total just above",
       [&](const SeenRequest&) {
         // The body is the right remainder, but the announced total is 1001 against a known 1000:
         // one byte too many is enough to refuse it.
         Reply r;
         r.status = 206;
         r.body = package.substr(300);
         r.header("Content-Range", "bytes 300-1000/1001");
         return r;
       },
       "İndirme bilinen paket boyutunu aştı (1001/1000 bayt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    server.serve("/p.zip", c.answer);
    DownloadFixture f;
    DownloadJob job = f.job(server.url("/p.zip"), 1000);
    // Every row starts with 300 good bytes, so the first request asks from byte 300, which the
    // prepared ranges answer.
    f.leave_part(job, package.substr(0, 300));
    auto result = f.download(job);
    ASSERT_FALSE(result);
    // A total that cannot be read makes the range unacceptable, and that is a fault of the file,
    // not of the connection. The checks below concern connection errors only.
    if (c.summary.empty()) {
      EXPECT_TRUE(result.error().is_file());
      continue;
    }
    ASSERT_TRUE(result.error().is_connection());
    EXPECT_EQ(result.error().connection().summary, c.summary);
    EXPECT_EQ(result.error().connection().detail, "HttpIOException(ExceedsPackageSize)");
    // Nothing of the answer was written; without progress the second such answer ends the retries.
    EXPECT_EQ(server.count("/p.zip"), 2u);
    // The part file keeps what it had, or is gone where the answer replaced it; it never grew.
    if (std::filesystem::exists(job.part_path)) {
      EXPECT_EQ(read_file(job.part_path), package.substr(0, 300));
    }
    // An announced length must not replace the size already known, nor change the shared total.
    EXPECT_EQ(job.package_size, 1000);
    EXPECT_EQ(f.counters.total_download_bytes.load(), 1000u);
  }
}

TEST(DownloadPackage, UnacceptableRangeAnswersFailTheFileAfterSixAttempts) {
  const std::string body = package_bytes(1000);
  struct Case {
    const char* what;
    int64_t known_size;
    std::function<std::string(std::size_t start)> content_range;
  };
  // With 300 bytes on disk the first row claims to start at 301, the second gives a total of 999
  // against a known 1000, and the third gives "*", which leaves the total unknown.
  const std::vector<Case> cases = {
      {"wrong start", 0, [](std::size_t start) { return "bytes " + std::to_string(start + 1) + "-999/1000"; }},
      {"shorter complete length", 1000,
       [](std::size_t start) { return "bytes " + std::to_string(start) + "-998/999"; }},
      {"no complete length", 0, [](std::size_t start) { return "bytes " + std::to_string(start) + "-999/*"; }},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.serve("/p.zip", [&](const SeenRequest& r) {
      std::size_t start = 0;
      // Dropping the six characters of "bytes=" leaves "300-", and stoul stops at the dash. A
      // request without a range keeps start at 0 and still gets a 206 with a faulty
      // "Content-Range".
      if (auto range = r.header("Range")) start = std::stoul(range->substr(6));
      Reply reply;
      reply.status = 206;
      reply.body = body.substr(start);
      reply.header("Content-Range", c.content_range(start));
      return reply;
    });
    DownloadFixture f;
    DownloadJob job = f.job(server.url("/p.zip"), c.known_size);
    f.leave_part(job, body.substr(0, 300));
    auto result = f.download(job);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), JobError(FileError{"maps/area0.dat indirilemedi (sunucu beklenmeyen aralık döndürdü)"}))
        << c.what;
    // Refused ranges use up all six attempts, unlike connection faults, which end after two
    // attempts in a row without progress.
    EXPECT_EQ(server.count("/p.zip"), 6u) << c.what;
    // Only the first attempt had something to resume; the refusal removed it.
    EXPECT_EQ(server.requests()[0].header("Range").value_or(""), "bytes=300-") << c.what;
    EXPECT_FALSE(server.requests()[1].header("Range")) << c.what;
    // None of the refused bodies was written, and the 300 bytes removed after the first refusal
    // were taken out of the counters.
    expect_counted(f, job, 0);
  }
}

TEST(DownloadPackage, RangeNotSatisfiableWithTheWholePackageFinishes) {
  const std::string body = package_bytes(4000);
  TestServer server;
  server.serve_body("/p.zip", body);
  DownloadFixture f;
  // Without a known size the job cannot tell that its part is complete, so it has to ask. The
  // range would begin at byte 4000, just past the last byte, and cannot be satisfied.
  DownloadJob job = f.job(server.url("/p.zip"));
  f.leave_part(job, body);
  ASSERT_TRUE(f.download(job));
  EXPECT_EQ(server.count("/p.zip"), 1u);
  // The size is learned from the refusal of the range. Since the part is exactly that long, the
  // download is finished with no body received, hence 0 session bytes.
  EXPECT_EQ(job.package_size, 4000);
  EXPECT_EQ(job.total_bytes, 4000);
  EXPECT_EQ(f.counters.total_download_bytes.load(), 4000u);
  EXPECT_EQ(f.counters.session_bytes.load(), 0u);
  expect_counted(f, job, 4000);
}

TEST(DownloadPackage, PartAsLongAsTheKnownSizeNeedsNoRequestAndALongerOneStartsOver) {
  const std::string body = package_bytes(4000);
  TestServer server;
  DownloadFixture f;
  DownloadJob done = f.job(server.url("/p.zip"), 4000);
  f.leave_part(done, body);
  // The size is known and the part has the same length, so the job finishes without contacting the
  // server, for which no answer was set up.
  ASSERT_TRUE(f.download(done));
  EXPECT_TRUE(server.requests().empty());
  expect_counted(f, done, 4000);

  server.expect("/q.zip", Reply::ok(body), [](const SeenRequest& r) { EXPECT_FALSE(r.header("Range")); });
  DownloadFixture g;
  DownloadJob longer = g.job(server.url("/q.zip"), 4000);
  // 4005 bytes cannot be the start of a 4000-byte package. The part is dropped and its bytes leave
  // the counters before a request without "Range" is sent.
  g.leave_part(longer, body + "extra");
  ASSERT_TRUE(g.download(longer));
  EXPECT_EQ(read_file(longer.part_path), body);
  expect_counted(g, longer, 4000);
}

// Serves the body, but breaks the first answer off after `drop_after` bytes; later requests get
// their ranges.
void serve_dropping_the_first(TestServer& server, const std::string& body, std::size_t drop_after) {
  // The handler runs long after this function has returned, so the counter is shared with it by
  // pointer. The body is held by reference and must outlive the server; callers declare it first
  // for that reason.
  auto served = std::make_shared<std::atomic<int>>(0);
  server.serve("/p.zip", [&body, served, drop_after](const SeenRequest& r) {
    // The old value is compared, so only the first request sees 0, even if requests arrive
    // together.
    if ((*served)++ == 0) {
      Reply reply = Reply::ok(body);
      reply.drop_after = drop_after;
      return reply;
    }
    return test::range_reply(r, body);
  });
}

// The second request resumed the first from somewhere past its start.
void expect_second_request_resumes(const TestServer& server) {
  const auto requests = server.requests();
  // A failed assertion leaves only this helper. Callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // so that the test stops as well.
  ASSERT_EQ(requests.size(), 2u);
  const std::string range = requests[1].header("Range").value_or("");
  ASSERT_TRUE(range.starts_with("bytes=")) << range;
  // Resuming at 0 would pass the prefix check but means that everything is fetched again.
  EXPECT_GT(std::stoul(range.substr(6)), 0u);
}

TEST(DownloadPackage, DroppedConnectionResumesInTheNextAttempt) {
  const std::string body = package_bytes(PACKAGE_SIZE);
  TestServer server;
  serve_dropping_the_first(server, body, 300'000);
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"), PACKAGE_SIZE);
  ASSERT_TRUE(f.download(job));
  EXPECT_EQ(read_file(job.part_path), body);
  ASSERT_NO_FATAL_FAILURE(expect_second_request_resumes(server));
  // Bytes sent but not yet written when the connection broke may be sent again; the bound allows
  // at most one buffer of them.
  EXPECT_LE(server.body_bytes_sent(), PACKAGE_SIZE + DOWNLOAD_BUFFER_SIZE);
  expect_counted(f, job, PACKAGE_SIZE);
}

// A small package taken into memory makes no part file; one that breaks off mid-body leaves what
// it got there, and the next attempt resumes from it as from any part file.
TEST(DownloadPackage, SmallPackageHeldInMemoryAndABreakOffLeavesItsBytesInThePartFile) {
  constexpr std::size_t SMALL = 200 * 1024;
  const std::string body = package_bytes(SMALL);
  {
    TestServer server;
    server.serve_body("/p.zip", body);
    DownloadFixture f;
    DownloadJob job = f.job(server.url("/p.zip"), SMALL);
    std::string held;
    ASSERT_TRUE(f.download_held(job, held));
    EXPECT_TRUE(job.package_held);
    EXPECT_EQ(held, body);
    // Not even the staging folder is created when the package is taken into memory whole.
    EXPECT_FALSE(std::filesystem::exists(f.staging()));
    // Progress counts the bytes in memory like bytes on disk, although no part file backs them.
    EXPECT_EQ(job.downloaded.load(), static_cast<int64_t>(SMALL));
    EXPECT_EQ(f.counters.downloaded_bytes.load(), SMALL);
    EXPECT_EQ(f.counters.session_bytes.load(), SMALL);
  }
  {
    TestServer server;
    // The first answer ends after 120,000 of 204,800 bytes. Those go to the part file and the
    // second request fetches the remaining 84,800.
    serve_dropping_the_first(server, body, 120'000);
    DownloadFixture f;
    DownloadJob job = f.job(server.url("/p.zip"), SMALL);
    std::string held;
    ASSERT_TRUE(f.download_held(job, held));
    // The flag tells the caller where the package is. After a break-off it is in the part file, so
    // the string must be empty and not hold half a package.
    EXPECT_FALSE(job.package_held);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(read_file(job.part_path), body);
    ASSERT_NO_FATAL_FAILURE(expect_second_request_resumes(server));
    EXPECT_EQ(server.body_bytes_sent(), SMALL);  // nothing fetched twice
    expect_counted(f, job, SMALL);
  }
}

// Only a package of listed size within the limit and without a part file is held.
TEST(DownloadPackage, PackagesThatAreNotHeldGoToThePartFile) {
  struct Case {
    const char* what;
    std::size_t size;
    int64_t listed;
    std::size_t left;  // part-file bytes from an earlier run
  };
  // Each row breaks one condition for holding: the size is unlisted, it is one byte above the
  // limit, or 400 bytes are already on disk.
  const Case cases[] = {
      {"no listed size", 1000, 0, 0},
      {"listed above the limit", HELD_PACKAGE_LIMIT + 1, HELD_PACKAGE_LIMIT + 1, 0},
      {"a part file to resume", 1000, 1000, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = package_bytes(c.size);
    TestServer server;
    server.serve_body("/p.zip", body);
    DownloadFixture f;
    DownloadJob job = f.job(server.url("/p.zip"), c.listed);
    // leave_part creates the file even for empty content, so calling it with 0 bytes would turn
    // the first two rows into cases with a part file.
    if (c.left > 0) f.leave_part(job, body.substr(0, c.left));
    std::string held;
    ASSERT_TRUE(f.download_held(job, held));
    EXPECT_FALSE(job.package_held);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(read_file(job.part_path), body);
  }
}

TEST(DownloadPackage, ClientErrorStatusFailsAtOnce) {
  TestServer server;
  server.expect("/p.zip", Reply::status_only(404));
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"));
  auto result = f.download(job);
  ASSERT_FALSE(result);
  // A 404 is a fault of the file and is not retried, so one queued answer is enough.
  EXPECT_EQ(result.error(), JobError(FileError{"HTTP 404"}));
  EXPECT_EQ(server.count("/p.zip"), 1u);
}

TEST(DownloadPackage, ServerErrorsRetryUntilTwoAttemptsInARowMakeNoProgress) {
  const std::string body = package_bytes(PACKAGE_SIZE);
  TestServer server;
  // Growth in the first attempt keeps the retries going; then two without growth end them.
  server.expect("/p.zip", [&] {
    Reply r = Reply::ok(body);
    r.drop_after = 100'000;
    return r;
  }());
  server.expect("/p.zip", Reply::status_only(503));
  server.expect("/p.zip", Reply::status_only(503));
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"), PACKAGE_SIZE);
  auto result = f.download(job);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), JobError(ConnectionError{"HTTP 503", "HttpRequestException(HttpStatus 503)", false}));
  // One request with progress and two without. The progress of the first keeps it from counting
  // towards the two that end the retries.
  EXPECT_EQ(server.count("/p.zip"), 3u);
  expect_counted(f, job, 100'000);  // kept for the next run
}

TEST(DownloadPackage, BodyShorterThanTheRangeIsIncomplete) {
  const std::string body = package_bytes(4000);
  TestServer server;
  // The header promises everything up to byte 3999 while the body holds only the given length, so
  // the shortfall shows only by comparing the bytes received with the total.
  auto short_answer = [&](std::size_t start, std::size_t length) {
    Reply r;
    r.status = 206;
    r.body = body.substr(start, length);
    r.header("Content-Range", "bytes " + std::to_string(start) + "-3999/4000");
    return r;
  };
  // The first answer takes the part from 1000 to 2000 bytes, which is progress. The two empty ones
  // add nothing and end the retries.
  server.expect("/p.zip", short_answer(1000, 1000));
  server.expect("/p.zip", short_answer(2000, 0));
  server.expect("/p.zip", short_answer(2000, 0));
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"), 4000);
  f.leave_part(job, body.substr(0, 1000));
  auto result = f.download(job);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            JobError(ConnectionError{"İndirme eksik kaldı (2000/4000 bayt)", "HttpIOException(ResponseEnded)", false}));
  // An incomplete answer still leaves its valid bytes for the next run.
  EXPECT_EQ(read_file(job.part_path), body.substr(0, 2000));
}

TEST(DownloadPackage, WithoutContentLengthTheBodyEndIsTheEnd) {
  const std::string body = package_bytes(300'000);
  TestServer server;
  // With neither a listed size nor a Content-Length, the end of the chunked body is the only sign
  // that the package is complete.
  server.expect("/p.zip", [&] {
    Reply r = Reply::ok(body);
    r.chunked = true;
    return r;
  }());
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"));
  ASSERT_TRUE(f.download(job));
  EXPECT_EQ(read_file(job.part_path), body);
  EXPECT_EQ(job.package_size, 0);  // never learned
  // The counters follow the bytes received even though the size was never known.
  expect_counted(f, job, 300'000);
}

TEST(DownloadPackage, RefusedConnection) {
  DownloadFixture f;
  // Bind and release a port so that nothing listens there.
  int port = 0;
  {
    TestServer gone;
    port = gone.port();
  }
  DownloadJob job = f.job("http://127.0.0.1:" + std::to_string(port) + "/p.zip");
  auto result = f.download(job);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), JobError(ConnectionError{"Connection refused",
                                                     "Transport(ConnectionFailed) > SocketException(111)", false}));
}

TEST(DownloadPackage, StallTimesOutAndTheNextAttemptFinishes) {
  const std::string body = package_bytes(50'000);
  TestServer server;
  // This reply pauses for 1500 ms, longer than the 1000 ms limit set below, so the first attempt
  // times out. The handler set up next answers the retry and honours a range if one is asked for.
  server.expect("/p.zip", [&] {
    Reply r = Reply::ok(body);
    r.stall = std::chrono::milliseconds(1500);
    return r;
  }());
  server.serve("/p.zip", [&](const SeenRequest& r) { return test::range_reply(r, body); });
  HttpClientSettings quick;  // a short stall limit stands in for the ten seconds of a real time-out
  quick.stall_timeout = std::chrono::milliseconds(1000);
  DownloadFixture f(quick);
  DownloadJob job = f.job(server.url("/p.zip"));
  ASSERT_TRUE(f.download(job));
  EXPECT_EQ(read_file(job.part_path), body);
  // The time-out used up one attempt only; the download as a whole succeeds.
  EXPECT_EQ(server.count("/p.zip"), 2u);
}

TEST(DownloadPackage, StallAloneIsATimedOutConnectionError) {
  TestServer server;
  // Two stalled replies are needed because a single time-out is retried; only the second in a row
  // becomes the result.
  server.expect("/p.zip", [] {
    Reply r = Reply::ok("x");
    r.stall = std::chrono::milliseconds(1500);
    return r;
  }());
  server.expect("/p.zip", [] {
    Reply r = Reply::ok("x");
    r.stall = std::chrono::milliseconds(1500);
    return r;
  }());
  test::TempDir dir;
  HttpClientSettings quick;
  quick.stall_timeout = std::chrono::milliseconds(1000);
  HttpClient client(quick);
  ProgressCounters counters;
  DownloadJob job;
  job.name = "a";
  job.url = server.url("/p.zip");
  job.part_path = dir / "_update" / "a.zip.part";
  // A default stop token never asks for a stop, so the error can come only from the time-out.
  auto result = download_package(job, client, counters, std::stop_token{});
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is_connection());
  EXPECT_EQ(result.error().connection().summary, "zaman aşımı");
  // The flag lets callers tell a time-out from other connection errors without reading the summary
  // text.
  EXPECT_TRUE(result.error().connection().timed_out);
}

TEST(DownloadPackage, CancelledDuringTheBodyKeepsWhatWasWritten) {
  const std::string body = package_bytes(2 * 1024 * 1024);
  TestServer server;
  // 2 MiB in pieces of 64 KiB makes 32 pieces with 20 ms delays, about 640 ms in all, which leaves
  // time to stop in the middle of the body.
  server.expect("/p.zip", [&] {
    Reply r = Reply::ok(body);
    r.slow_chunk = 64 * 1024;
    r.slow_delay = std::chrono::milliseconds(20);
    return r;
  }());
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"));
  // Waits until some body bytes are counted, so the stop falls into the body and not before the
  // request.
  std::thread closer([&] {
    while (f.counters.session_bytes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.stop.request_stop();
  });
  auto result = f.download(job);
  // The thread is joined before the first assertion that can leave the test: destroying a thread
  // that is still joinable ends the program.
  closer.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // How far the download got depends on timing, so the count is read back and the file is compared
  // with that many leading bytes of the body.
  const auto kept = static_cast<std::size_t>(job.downloaded.load());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, body.size());
  EXPECT_EQ(read_file(job.part_path), body.substr(0, kept));
  expect_counted(f, job, kept);
}

TEST(DownloadPackage, CancelledDuringTheWaitBetweenAttempts) {
  TestServer server;
  server.expect("/p.zip", Reply::status_only(503));
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"));
  // The stop is requested once the server has seen the first request. The pause after a first
  // failure is 500 ms and the poll runs every 5 ms, so the stop normally lands within the pause.
  std::thread closer([&] {
    while (server.count("/p.zip") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.stop.request_stop();
  });
  auto result = f.download(job);
  closer.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // The stop ends the pause, and no second request follows it.
  EXPECT_EQ(server.count("/p.zip"), 1u);
}

TEST(DownloadPackage, PartFileGrowsWhileTheBodyIsStillArriving) {
  const std::string body = package_bytes(1024 * 1024);
  TestServer server;
  // 16 pieces with 15 ms delays keep the body arriving for about 240 ms, long enough for the
  // watcher to look at the file many times.
  server.expect("/p.zip", [&] {
    Reply r = Reply::ok(body);
    r.slow_chunk = 64 * 1024;
    r.slow_delay = std::chrono::milliseconds(15);
    return r;
  }());
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"));
  // Both flags are shared between the watcher and the test thread, hence atomic.
  std::atomic<bool> done{false};
  std::atomic<bool> seen_on_disk_early{false};
  std::thread watcher([&] {
    while (!done) {
      // The part file may not exist yet. With an error code the size query reports that; the
      // throwing form would end the program from inside this thread.
      std::error_code ec;
      const auto size = std::filesystem::file_size(job.part_path, ec);
      // The file size is read before the server's count. If the server has still not sent
      // everything afterwards, the size was certainly seen while the body was arriving.
      if (!ec && size >= DOWNLOAD_BUFFER_SIZE && server.body_bytes_sent() < body.size()) seen_on_disk_early = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto result = f.download(job);
  // Set after the download has returned, whatever its result, so the watcher's loop ends and the
  // join cannot hang.
  done = true;
  watcher.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(seen_on_disk_early) << "the package reached the disk only at the end";
}

// What the connection has delivered is on disk before the next piece arrives, even far below one
// buffer: a launcher killed mid-download resumes from there instead of fetching it again.
TEST(DownloadPackage, DeliveredBytesReachThePartFileBeforeTheNextPiece) {
  constexpr std::size_t PIECE = 48 * 1024;
  const std::string body = package_bytes(3 * PIECE);
  TestServer server;
  server.expect("/p.zip", [&] {
    Reply r = Reply::ok(body);
    r.slow_chunk = PIECE;
    // The long gap between pieces gives the watcher, polling every 2 ms, plenty of time to see the
    // file with just the first piece in it.
    r.slow_delay = std::chrono::milliseconds(300);
    return r;
  }());
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"));
  std::atomic<bool> done{false};
  std::atomic<bool> first_piece_on_disk{false};
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(job.part_path, ec);
      // At least one piece is on disk while the server has sent no more than one, so the first
      // piece was written without waiting for the second.
      if (!ec && size >= PIECE && server.body_bytes_sent() <= PIECE) first_piece_on_disk = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto result = f.download(job);
  done = true;
  watcher.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(read_file(job.part_path), body);
  EXPECT_TRUE(first_piece_on_disk) << "delivered bytes waited in memory for more";
}

TEST(DownloadPackage, RemovePartFileTakesItsBytesBackOut) {
  DownloadFixture f;
  // Nothing is requested from this address; the job only supplies the part path and its count.
  DownloadJob job = f.job("http://127.0.0.1:1/p.zip");
  f.leave_part(job, "12345");
  f.counters.downloaded_bytes += 100;  // another job's bytes
  // The shared counter goes from 105 to 100: only this job's 5 bytes are taken out.
  remove_part_file(job, f.counters);
  EXPECT_FALSE(std::filesystem::exists(job.part_path));
  EXPECT_EQ(job.downloaded.load(), 0);
  EXPECT_EQ(f.counters.downloaded_bytes.load(), 100u);
  remove_part_file(job, f.counters);  // nothing there: nothing changes
  EXPECT_EQ(f.counters.downloaded_bytes.load(), 100u);
}

TEST(DownloadPackage, StoppedBeforeStartingSendsNothing) {
  TestServer server;
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"));
  f.stop.request_stop();
  auto result = f.download(job);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // The stop is looked at before the first request, so the server sees nothing at all.
  EXPECT_TRUE(server.requests().empty());
}

// ---- a large package in chunks over several connections ----

constexpr int64_t CHUNK = 64 * 1024;
// Chunks of 64 KiB over three connections. The 700 KiB test package gives ten full chunks and a
// last one of 60 KiB.
constexpr SegmentSettings IN_CHUNKS{1, CHUNK, 3};

// Differs from the fixture's download only in the settings for chunks, so results and counters can
// be checked the same way.
Result<void, JobError> download_in_chunks(DownloadFixture& f, DownloadJob& job) {
  return download_package(job, f.client, f.counters, f.stop.get_token(), nullptr, IN_CHUNKS);
}

// A segments record: package length, chunk size, chunk count, then each chunk's count.
std::string record_of(std::vector<uint64_t> fields) {
  // Chunk counts that were not given become 0: a length, a chunk size and a count of 11 grow to 14
  // values. The third value is read here, so callers must pass at least three.
  fields.resize(std::max<std::size_t>(fields.size(), 3 + fields[2]), 0);
  std::string bytes = "LSEGREC1";
  // Each value is copied as eight bytes in the machine's own byte order, so a record for 11 chunks
  // is 8 + 14 * 8 = 120 bytes long.
  for (const uint64_t v : fields) bytes.append(reinterpret_cast<const char*>(&v), 8);
  return bytes;
}

// The requested ranges, as "first-last".
std::vector<std::string> ranges_asked(const TestServer& server) {
  std::vector<std::string> ranges;
  for (const auto& r : server.requests()) ranges.push_back(r.header("Range").value_or("-").substr(6));
  return ranges;
}

TEST(SegmentedDownload, ChunksArriveOnSeveralConnectionsAndABrokenOneIsTakenOverWhereItBroke) {
  const std::string body = package_bytes(PACKAGE_SIZE);  // 11 chunks, the last one short
  // The chunk with index 2, which covers bytes 131,072 to 196,607.
  const int64_t broken = 2 * CHUNK;
  TestServer server;
  std::atomic<int> breaks{0};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> asked;
  server.serve("/p.zip", [&](const SeenRequest& r) {
    {
      // Requests on different connections reach this handler at the same time, so the list of
      // times needs the lock.
      std::lock_guard lock(mutex);
      asked.push_back(std::chrono::steady_clock::now());
    }
    Reply reply = test::range_reply(r, body);
    // The first chunk's body trickles: the other connections go on meanwhile.
    if (r.header("Range") == "bytes=0-65535") {
      // 64 KiB in pieces of 4 KiB makes 16 pieces at 100 ms, so this one body takes about 1.6
      // seconds.
      reply.slow_chunk = 4 * 1024;
      reply.slow_delay = std::chrono::milliseconds(100);
      return reply;
    }
    // Slow enough that the connections overlap.
    reply.slow_chunk = 16 * 1024;
    reply.slow_delay = std::chrono::milliseconds(2);
    // The counter is raised only when the range matches, since && stops at the first false
    // operand. Only the first request for this chunk is therefore cut off.
    if (r.header("Range") == "bytes=" + std::to_string(broken) + "-" + std::to_string(broken + CHUNK - 1) &&
        breaks++ == 0) {
      reply.drop_after = 20'000;
    }
    return reply;
  });
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"), PACKAGE_SIZE);
  ASSERT_TRUE(download_in_chunks(f, job));
  // Compared inside EXPECT_TRUE, so a failure does not print 700 KiB of raw bytes twice.
  EXPECT_TRUE(read_file(job.part_path) == body);
  // Not a byte twice: the broken chunk went on from its 20,000th byte.
  EXPECT_EQ(server.body_bytes_sent(), PACKAGE_SIZE);
  const auto ranges = ranges_asked(server);
  EXPECT_EQ(ranges.front(), "0-65535");
  // The retry asks for "151072-196607": the start moved on by the 20,000 bytes received, while the
  // end of the chunk stayed.
  EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                      std::to_string(broken + 20'000) + "-" + std::to_string(broken + CHUNK - 1)),
            ranges.end());
  // Eleven chunks and one more request for the rest of the broken one.
  EXPECT_EQ(ranges.size(), 12u);
  // One connection would have asked for nothing more before the first chunk's body was through.
  const auto during_first = std::count_if(asked.begin(), asked.end(),
                                          [&](auto t) { return t - asked.front() < std::chrono::milliseconds(1200); });
  // 1200 ms is well short of the 1.6 seconds the first chunk takes. Three requests in that time,
  // the first included, show that other connections were working meanwhile.
  EXPECT_GE(during_first, 3);
  expect_counted(f, job, PACKAGE_SIZE);
  EXPECT_EQ(f.counters.session_bytes.load(), PACKAGE_SIZE);
  EXPECT_EQ(f.counters.total_download_bytes.load(), PACKAGE_SIZE);
  // Whole: the record is gone, the part file alone is left.
  EXPECT_EQ(files_below(f.dir.path()), std::vector<std::string>{"_update/maps_area0.dat.7.zip.part"});
}

TEST(SegmentedDownload, ServerIgnoringRangeIsReadOnOneConnection) {
  const std::string body = package_bytes(PACKAGE_SIZE);
  struct Case {
    const char* what;
    bool ranges_at_first;  // the first range answered, later ones not
  };
  // The server either never honours ranges or stops doing so after one answer. In the second case
  // chunks already written must not be mixed with a whole body.
  for (const Case c : {Case{"never", false}, Case{"after the first answer", true}}) {
    SCOPED_TRACE(c.what);
    TestServer server;
    std::atomic<int> calls{0};
    server.serve("/p.zip", [&](const SeenRequest& r) {
      // Requests are counted only in the second case; in the first the condition stops at the flag
      // and every answer is the whole body.
      if (c.ranges_at_first && calls++ == 0) return test::range_reply(r, body);
      return Reply::ok(body);
    });
    DownloadFixture f;
    DownloadJob job = f.job(server.url("/p.zip"), PACKAGE_SIZE);
    ASSERT_TRUE(download_in_chunks(f, job));
    EXPECT_TRUE(read_file(job.part_path) == body);
    expect_counted(f, job, PACKAGE_SIZE);
    // No segments record may stay behind once the download has gone back to one connection.
    EXPECT_EQ(files_below(f.dir.path()), std::vector<std::string>{"_update/maps_area0.dat.7.zip.part"});
    const auto requests = server.requests();
    if (!c.ranges_at_first) {
      // The whole answer to the first range request is the download itself.
      EXPECT_EQ(requests.size(), 1u);
      EXPECT_EQ(server.body_bytes_sent(), PACKAGE_SIZE);
    } else {
      // Once a range came back whole, the part starts over on one connection, without "Range".
      EXPECT_FALSE(requests.back().header("Range"));
    }
  }
}

TEST(SegmentedDownload, StoppedMidWayGoesOnFromItsRecordWithoutFetchingAByteTwice) {
  const std::string body = package_bytes(PACKAGE_SIZE);
  uint64_t first_run = 0;
  int64_t kept = 0;
  // Declared outside the block because its staging folder has to outlive the first server; the
  // second run starts from a copy of it.
  DownloadFixture f;
  {
    TestServer server;
    std::atomic<int> calls{0};
    server.serve("/p.zip", [&](const SeenRequest& r) {
      Reply reply = test::range_reply(r, body);
      reply.slow_chunk = 8 * 1024;
      reply.slow_delay = std::chrono::milliseconds(3);
      // The user closes the window while the fifth chunk is asked for.
      if (calls++ == 4) f.stop.request_stop();
      return reply;
    });
    DownloadJob job = f.job(server.url("/p.zip"), PACKAGE_SIZE);
    auto result = download_in_chunks(f, job);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_cancelled());
    first_run = server.body_bytes_sent();
    // What the first run reports as kept is what the second must not fetch again, so the figure is
    // carried out of the block.
    kept = job.downloaded.load();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<int64_t>(PACKAGE_SIZE));
    // The record has to survive the stop, as it alone tells which bytes of the part file are real.
    EXPECT_TRUE(std::filesystem::exists(segments_record_path(job)));
  }
  // The next run of the launcher: the part file's length says nothing of what it holds.
  DownloadFixture next;
  // The first fixture's stop has already been requested and cannot be taken back, so the second
  // run uses a fresh fixture. The copy brings over the part file and its record together.
  std::filesystem::copy(f.staging(), next.staging());
  TestServer server;
  server.serve_body("/p.zip", body);
  DownloadJob job = next.job(server.url("/p.zip"), PACKAGE_SIZE);
  // Counts the part by its length, as at a normal start. The download has to correct this from the
  // record, which the final counter check confirms.
  job.downloaded = static_cast<int64_t>(std::filesystem::file_size(job.part_path));
  next.counters.downloaded_bytes = static_cast<uint64_t>(job.downloaded.load());
  ASSERT_TRUE(download_in_chunks(next, job));
  EXPECT_TRUE(read_file(job.part_path) == body);
  // Exactly the missing bytes are sent: if 300,000 were kept, 416,800 remain.
  EXPECT_EQ(server.body_bytes_sent(), PACKAGE_SIZE - static_cast<uint64_t>(kept));
  // Bytes sent but not kept at the stop are limited to one chunk for each of the three
  // connections, 196,608 in all.
  EXPECT_LE(first_run + server.body_bytes_sent(), PACKAGE_SIZE + 3 * 64 * 1024) << "more than in flight at the stop";
  expect_counted(next, job, PACKAGE_SIZE);
  EXPECT_FALSE(std::filesystem::exists(segments_record_path(job)));
}

TEST(SegmentedDownload, UnusableRecordStartsThePartOverAndHostileAnswersAreBounded) {
  const std::string body = package_bytes(PACKAGE_SIZE);
  // Records that cannot be trusted: the part file is fetched again from its start.
  const std::vector<std::pair<const char*, std::string>> records = {
      {"empty", ""},
      {"foreign", std::string(40, 'x')},
      {"cut short", std::string("LSEGREC1") + std::string(20, '\0')},
      {"a chunk holding more than its length", record_of({PACKAGE_SIZE, CHUNK, 11, CHUNK + 1})},
      {"a package longer than listed", record_of({PACKAGE_SIZE + 1, CHUNK, 11})},
  };
  for (const auto& [what, record] : records) {
    SCOPED_TRACE(what);
    TestServer server;
    server.serve_body("/p.zip", body);
    DownloadFixture f;
    DownloadJob job = f.job(server.url("/p.zip"), PACKAGE_SIZE);
    // The part already has the full package length, so by length alone it would pass as complete.
    // The record beside it must keep that from happening, even when the record is unusable.
    f.leave_part(job, std::string(PACKAGE_SIZE, 'z'));
    test::write_file(segments_record_path(job), record);
    ASSERT_TRUE(download_in_chunks(f, job));
    EXPECT_TRUE(read_file(job.part_path) == body);
    // The package is sent once in full: nothing of the old part is reused and nothing is fetched
    // twice.
    EXPECT_EQ(server.body_bytes_sent(), PACKAGE_SIZE);
    expect_counted(f, job, PACKAGE_SIZE);
    EXPECT_FALSE(std::filesystem::exists(segments_record_path(job)));
  }
  // A total above the listed size: nothing of it is written.
  TestServer server;
  // The announced total is four bytes above the listed size, so the first answer already shows
  // that the package does not fit.
  server.serve("/p.zip", [&](const SeenRequest& r) { return test::range_reply(r, body + "tail"); });
  DownloadFixture f;
  DownloadJob job = f.job(server.url("/p.zip"), PACKAGE_SIZE);
  auto result = download_in_chunks(f, job);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is_connection());
  EXPECT_EQ(result.error().connection().detail, "HttpIOException(ExceedsPackageSize)");
  // The part file may have been created by then, but it must be empty.
  EXPECT_FALSE(std::filesystem::exists(job.part_path) && std::filesystem::file_size(job.part_path) > 0);
}

TEST(SegmentedDownload, AnswersNotForTheRangeAskedAreNotWrittenWhereTheyDoNotBelong) {
  const std::string body = package_bytes(PACKAGE_SIZE);
  // The chunk with index 3 counted from zero, asked for as "bytes=196608-262143".
  const std::string third = "bytes=" + std::to_string(3 * CHUNK) + "-" + std::to_string(4 * CHUNK - 1);
  struct Case {
    const char* what;
    std::function<Reply(const SeenRequest&)> reply;
  };
  const std::vector<Case> cases = {
      // The chunk's own bytes are kept, the rest refused; the next attempt takes up what is left.
      {"a chunk longer than asked",
       [&](const SeenRequest& r) {
         Reply reply = test::range_reply(r, body);
         // The header still names the right range while the body is twice as long. Writing all of
         // it would run into the next chunk, which another connection may be filling.
         if (r.header("Range") == third) reply.body += std::string(CHUNK, 'y');
         return reply;
       }},
      // Another range than the one asked for: the part file starts over on one connection.
      {"another range than asked",
       [&](const SeenRequest& r) {
         if (r.header("Range") != third) return test::range_reply(r, body);
         // The request is copied with its range replaced, so the reply is a correct 206 for the
         // first chunk. Only its "Content-Range" shows that it does not belong to the chunk asked
         // for.
         SeenRequest other = r;
         other.headers = {{"Range", "bytes=0-65535"}};
         return test::range_reply(other, body);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    server.serve("/p.zip", c.reply);
    DownloadFixture f;
    DownloadJob job = f.job(server.url("/p.zip"), PACKAGE_SIZE);
    ASSERT_TRUE(download_in_chunks(f, job));
    // Both rows end in a successful download; the faulty answers cost extra requests but leave no
    // wrong byte in the file.
    EXPECT_TRUE(read_file(job.part_path) == body);
    expect_counted(f, job, PACKAGE_SIZE);
    EXPECT_FALSE(std::filesystem::exists(segments_record_path(job)));
  }
}

TEST(ContentRange, Reading) {
  struct Case {
    std::optional<std::string_view> value;
    ContentRange expected;
  };
  const std::vector<Case> cases = {
      {"bytes 100-199/200", {100, 200}},
      {"  bytes  100-199 / 200 ", {100, 200}},
      {"100-199/200", {100, 200}},
      {"bytes */200", {std::nullopt, 200}},
      {"bytes 5-9/*", {5, std::nullopt}},
      {"bytes x-9/abc", {std::nullopt, std::nullopt}},
      {"bytes 5-9", {std::nullopt, std::nullopt}},
      {"bytes -5/10", {std::nullopt, 10}},
      {"", {std::nullopt, std::nullopt}},
      {std::nullopt, {std::nullopt, std::nullopt}},
      // Beyond the signed 64-bit range a length is as good as absent.
      {"bytes 0-1/9223372036854775807", {0, 9223372036854775807u}},
      {"bytes 0-1/9223372036854775808", {0, std::nullopt}},
      {"bytes 0-1/18446744073709551615", {0, std::nullopt}},
      {"bytes 0-1/18446744073709551616", {0, std::nullopt}},
      {"bytes 9223372036854775808-9/10", {std::nullopt, 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.value), c.expected) << c.value.value_or("<none>");
}

TEST(ContentLength, ReadingKeepsToTheSigned64BitRange) {
  // The whole value must be a number: "12abc" gives nothing rather than 12. One above INT64_MAX
  // also counts as absent, so a later signed sum never starts from a wrapped length.
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<int64_t>>> cases = {
      {"5", 5},
      {" 700 ", 700},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"-1", std::nullopt},
      {"12abc", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parse_content_length(value), expected) << value.value_or("<none>");
  }
}

TEST(ByteCounts, TotalsSaturateAndNeverGoNegative) {
  struct Case {
    int64_t a, b, sum;
  };
  // A negative operand counts as 0, so -5 + 7 gives 7, and a sum above INT64_MAX stays at
  // INT64_MAX.
  const std::vector<Case> sums = {
      {1, 2, 3}, {INT64_MAX, 1, INT64_MAX}, {INT64_MAX, INT64_MAX, INT64_MAX}, {-5, 7, 7}, {5, -7, 5},
  };
  for (const auto& c : sums) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;

  struct Share {
    uint64_t total;
    int64_t old_share, new_share;
    uint64_t after;
  };
  // The old share is taken out and the new one added: 100 - 40 + 60 = 120. Taking 40 from 10 stops
  // at 0 instead of wrapping to a huge unsigned total.
  const std::vector<Share> shares = {
      {100, 40, 60, 120},
      {100, 40, -1, 60},  // a negative share counts as nothing
      {10, 40, 0, 0},     // never below zero
      {static_cast<uint64_t>(INT64_MAX), 0, INT64_MAX, static_cast<uint64_t>(INT64_MAX)},
      {UINT64_MAX, 0, 1, static_cast<uint64_t>(INT64_MAX)},  // a wrapped total is pulled back in range
  };
  for (const auto& c : shares) {
    std::atomic<uint64_t> total{c.total};
    replace_share(total, c.old_share, c.new_share);
    EXPECT_EQ(total.load(), c.after) << c.total << " - " << c.old_share << " + " << c.new_share;
  }
}

TEST(RetryPause, GrowsToTwoSeconds) {
  // The first pause is half a second, the fourth reaches two seconds, and the fifth shows that it
  // grows no further.
  EXPECT_EQ(retry_pause(1).count(), 500);
  EXPECT_EQ(retry_pause(4).count(), 2000);
  EXPECT_EQ(retry_pause(5).count(), 2000);
}

}  // namespace
}  // namespace launcher
