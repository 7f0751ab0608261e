/*
 * Runs refresh_branding() against a local test server and a temporary launcher folder, and checks
 * the four places where its effect shows: the requests sent, the calls to the reporter, the shared
 * result with the decoded logo, and the two cache files. Start bundles these parts. Each run()
 * loads the appearance from the cache again, so a second run in a test behaves like the next start
 * of the launcher. Expectations for the site are queued before the run they belong to.
 */
#include "branding/refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "image_fixtures.h"
#include "platform/thread.h"
#include "temp_dir.h"
#include "test_server.h"

namespace launcher {
namespace {

using test::make_png;
using test::make_solid_png;
using test::read_file;
using test::Reply;
using test::SeenRequest;
using test::TempDir;
using test::TestServer;
using test::write_file;

// Sent by the site as "Last-Modified". The same text must turn up in the cached document and later
// in "If-Modified-Since".
const std::string STAMP = "Wed, 21 Oct 2015 07:28:00 GMT";

// The defaulted comparison lets a test compare the whole list of calls at once, which also catches
// a surplus call.
struct Header {
  std::string text;
  Rgb primary, secondary, accent;
  bool operator==(const Header&) const = default;
};

// Records what the refresh reports. The lock is there because the refresh may run on another
// thread, and the getters take it too and return copies.
class RecordingBrandingReporter final : public BrandingReporter {
 public:
  void show_header(std::string_view text, Rgb primary, Rgb secondary, Rgb accent) override {
    std::lock_guard lock(mutex_);
    // The text arrives as a view, so it is copied to be readable after the call.
    headers_.push_back({std::string(text), primary, secondary, accent});
  }
  void logo_changed() override {
    std::lock_guard lock(mutex_);
    ++logo_changes_;
  }
  std::vector<Header> headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
  }
  int logo_changes() const {
    std::lock_guard lock(mutex_);
    return logo_changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Header> headers_;
  int logo_changes_ = 0;
};

// One launcher folder and one tenant site; each run() is one start of the launcher.
struct Start {
  TempDir folder;
  TestServer site;
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
  // Kept across runs, so a test that wants to see what a new process would show has to empty the
  // slot first.
  std::shared_ptr<BrandingResult> result = std::make_shared<BrandingResult>();
  std::shared_ptr<RecordingBrandingReporter> reporter = std::make_shared<RecordingBrandingReporter>();

  std::filesystem::path cache() const { return branding_dir(folder.path()); }
  std::string logo_url(std::string_view path = "/logo.png") const { return site.url(path); }

  // An empty base_url means this test's own site. The cache is read at the moment of the call, so
  // whatever an earlier run or the test itself wrote there counts.
  void run(std::string base_url = {}) {
    refresh_branding(BrandingJob{base_url.empty() ? site.base_url() : base_url, folder.path(), load_appearance(cache()),
                                 reporter, http, result});
  }

  // Joins two cases into a null pointer: nothing was ever put into the result, and the logo was
  // taken away.
  std::shared_ptr<const DecodedLogo> shown_logo() const { return result->copy().value_or(nullptr); }

  void expect_bootstrap(std::string body) { site.expect("/api/bootstrap/v3", Reply::ok(std::move(body))); }
  // A bootstrap document naming the logo at this site's path.
  void expect_bootstrap_with_logo(std::string_view path = "/logo.png") {
    // The second literal uses the delimiter j because the colour "rgb(1,2,3)" contains a closing
    // bracket followed by a quote, which would end a plain raw string.
    expect_bootstrap(R"({"server":{"name":"Tessaly"},"bootstrap":{"title":"Tessaly Online","logo":")" + logo_url(path) +
                     R"j(","colors":{"primary":"#102030","secondary":"rgb(1,2,3)","accent":"#fff"}}})j");
  }
};

// Replacing a file through a temporary one gives the name a new inode. An unchanged inode
// therefore shows that a file was left alone, which equal content could not show. EXPECT is used
// because ASSERT cannot return from a function with a result.
ino_t inode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Builds the exact text of appearance.json. The word null is written bare and anything else in
// quotes, without escaping. The colours come as a finished block that ends with its own comma and
// line break.
std::string cached_document(std::string_view title, std::string_view name, std::string_view colors,
                            std::string_view logo_url, std::string_view logo_modified) {
  const auto text = [](std::string_view v) { return v == "null" ? std::string(v) : "\"" + std::string(v) + "\""; };
  return "{\n  \"title\": " + text(title) + ",\n  \"display_name\": " + text(name) + ",\n" + std::string(colors) +
         "  \"logo_url\": " + text(logo_url) + ",\n  \"logo_modified\": " + text(logo_modified) + "\n}";
}

// The colours from expect_bootstrap_with_logo() as numbers: "#102030" is 16, 32, 48 and "#fff" is
// 255 three times.
const std::string TENANT_COLORS =
    "  \"primary\": [\n    16,\n    32,\n    48\n  ],\n"
    "  \"secondary\": [\n    1,\n    2,\n    3\n  ],\n"
    "  \"accent\": [\n    255,\n    255,\n    255\n  ],\n";
// What must be stored when the bootstrap document names no colours.
const std::string DEFAULT_COLORS =
    "  \"primary\": [\n    227,\n    227,\n    227\n  ],\n"
    "  \"secondary\": [\n    128,\n    144,\n    162\n  ],\n"
    "  \"accent\": [\n    90,\n    106,\n    120\n  ],\n";

// Leaves the cache of a first start: the tenant's texts and colours and a 2 x 1 logo with STAMP.
void first_start(Start& start, const std::string& logo) {
  start.expect_bootstrap_with_logo();
  start.site.expect("/logo.png", Reply::ok(logo).header("Last-Modified", STAMP));
  start.run();
  // Settles the requests of the first run before the caller adds its own expectations.
  start.site.verify();
}

// The name and the title are sent with blanks around them and must be shown and stored without
// them.
TEST(RefreshBranding, FirstStartShowsAndCachesEverything) {
  Start start;
  const std::string logo = make_solid_png(2, 1, 200, 100, 0);
  start.site.expect(
      "/api/bootstrap/v3",
      Reply::ok(R"({"server":{"name":"  Tessaly "},"bootstrap":{"title":" Tessaly Online ","logo":")" +
                start.logo_url() + R"j(","colors":{"primary":"#102030","secondary":"rgb(1,2,3)","accent":"#fff"}}})j"),
      [](const SeenRequest& r) {
        // The pattern has to match the whole target, so it also shows that the slashes added to
        // the base address below do not end up in the path.
        EXPECT_THAT(r.target, testing::MatchesRegex("/api/bootstrap/v3\\?_t=[0-9]+"));
        EXPECT_EQ(r.header("User-Agent"), "Quillbeck-Client-Updater/2.0");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, max-age=0");
        EXPECT_EQ(r.header("Pragma"), "no-cache");
        std::vector<std::string> names;
        for (const auto& [name, value] : r.headers) {
          // The server library records the connection's addresses among the headers.
          if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) names.push_back(name);
        }
        // The match is exact, so a header that the HTTP client adds by itself would fail the test.
        EXPECT_THAT(names, testing::UnorderedElementsAre("Host", "User-Agent", "Cache-Control", "Pragma"));
      });
  // Nothing is cached yet, so the request must carry no condition. The date comes with blanks
  // around it and has to be cached without them.
  start.site.expect("/logo.png", Reply::ok(logo).header("Last-Modified", "  " + STAMP + " "), [](const SeenRequest& r) {
    EXPECT_EQ(r.header("User-Agent"), "Quillbeck-Client-Updater/2.0");
    EXPECT_EQ(r.header("If-Modified-Since"), std::nullopt);
    EXPECT_EQ(r.header("Cache-Control"), std::nullopt);
  });

  // Runs as it does in the launcher: on a thread of its own (with trailing slashes on the base).
  auto thread = platform::spawn("Branding", 1 << 20, [&] {
    refresh_branding(BrandingJob{start.site.base_url() + "//", start.folder.path(), load_appearance(start.cache()),
                                 start.reporter, start.http, start.result});
  });
  // The thread uses start by reference and must have ended before its results are read.
  ASSERT_TRUE(thread.join());

  EXPECT_EQ(start.reporter->headers(),
            (std::vector<Header>{{"Tessaly Online", Rgb{0x10, 0x20, 0x30}, Rgb{1, 2, 3}, Rgb{255, 255, 255}}}));
  // With no cached logo to show first, the downloaded one is the only change.
  EXPECT_EQ(start.reporter->logo_changes(), 1);

  const auto shown = start.shown_logo();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 2);
  EXPECT_EQ(shown->height, 1);
  // Two pixels, with the alpha of 255 that make_solid_png() adds by default.
  EXPECT_EQ(shown->rgba, (std::vector<uint8_t>{200, 100, 0, 255, 200, 100, 0, 255}));

  EXPECT_EQ(read_file(start.cache() / "logo.bin"), logo);
  EXPECT_EQ(read_file(start.cache() / "appearance.json"),
            cached_document("Tessaly Online", "Tessaly", TENANT_COLORS, start.logo_url(), STAMP));
  // The temporary names used for writing must be gone after a successful run.
  EXPECT_FALSE(std::filesystem::exists(start.cache() / "logo.bin.tmp"));
  EXPECT_FALSE(std::filesystem::exists(start.cache() / "appearance.json.tmp"));
}

// The cached date is sent along, and a 304, which has no body, has to leave the file untouched and
// the cached picture on display.
TEST(RefreshBranding, SecondStartRevalidatesAndKeepsTheLogoOnNotModified) {
  Start start;
  const std::string logo = make_solid_png(2, 1, 200, 100, 0);
  first_start(start, logo);
  const ino_t logo_file = inode(start.cache() / "logo.bin");

  start.result->update([](auto& slot) { slot = nullptr; });  // a new process starts with no logo
  start.expect_bootstrap_with_logo();
  start.site.expect("/logo.png", Reply::status_only(304),
                    [](const SeenRequest& r) { EXPECT_EQ(r.header("If-Modified-Since"), STAMP); });
  start.run();

  const auto shown = start.shown_logo();
  ASSERT_TRUE(shown) << "the cached logo stays";
  EXPECT_EQ(shown->width, 2);
  EXPECT_EQ(inode(start.cache() / "logo.bin"), logo_file) << "logo.bin was rewritten";
  EXPECT_EQ(read_file(start.cache() / "logo.bin"), logo);
  EXPECT_EQ(read_file(start.cache() / "appearance.json"),
            cached_document("Tessaly Online", "Tessaly", TENANT_COLORS, start.logo_url(), STAMP));
}

// The cached date belongs to the old address, so sending it for the new one could bring a 304 for
// a picture that was never fetched.
TEST(RefreshBranding, ChangedLogoAddressIsFetchedUnconditionally) {
  Start start;
  first_start(start, make_solid_png(2, 1, 200, 100, 0));

  // Three pixels wide against two for the first logo, so the width tells which one is shown.
  const std::string new_logo = make_solid_png(3, 2, 0, 0, 255);
  start.expect_bootstrap_with_logo("/logo-v2.png");
  start.site.expect("/logo-v2.png", Reply::ok(new_logo),
                    [](const SeenRequest& r) { EXPECT_EQ(r.header("If-Modified-Since"), std::nullopt); });
  start.run();

  ASSERT_TRUE(start.shown_logo());
  EXPECT_EQ(start.shown_logo()->width, 3);
  EXPECT_EQ(read_file(start.cache() / "logo.bin"), new_logo);
  // Sent without "Last-Modified", so nothing is remembered for revalidation.
  EXPECT_EQ(read_file(start.cache() / "appearance.json"),
            cached_document("Tessaly Online", "Tessaly", TENANT_COLORS, start.logo_url("/logo-v2.png"), "null"));
}

// Writing logo.bin fails while the download succeeds. Address and date in the document describe
// the stored bytes, so they must stay the old ones. With the new ones, the next start would ask
// conditionally and keep the wrong picture on a 304.
TEST(RefreshBranding, LogoThatCannotBeStoredKeepsTheCacheConsistent) {
  Start start;
  const std::string old_logo = make_solid_png(2, 1, 200, 100, 0);
  first_start(start, old_logo);
  // A folder under the temporary name makes opening it as a file fail.
  std::filesystem::create_directory(start.cache() / "logo.bin.tmp");  // the new file cannot be written

  start.expect_bootstrap_with_logo("/logo-v2.png");
  start.site.expect(
      "/logo-v2.png",
      Reply::ok(make_solid_png(3, 2, 0, 0, 255)).header("Last-Modified", "Fri, 02 Jan 2026 00:00:00 GMT"));
  start.run();

  ASSERT_TRUE(start.shown_logo());
  EXPECT_EQ(start.shown_logo()->width, 3) << "shown for this start all the same";
  EXPECT_EQ(read_file(start.cache() / "logo.bin"), old_logo);
  // The document still names what "logo.bin" holds, so the next start asks for the new logo again.
  EXPECT_EQ(read_file(start.cache() / "appearance.json"),
            cached_document("Tessaly Online", "Tessaly", TENANT_COLORS, start.logo_url(), STAMP));
}

// The document still holds the date, but there is no usable picture behind it. The refresh must
// therefore ask without a condition, or a 304 would leave it with nothing to show.
TEST(RefreshBranding, CachedLogoThatNoLongerDecodesIsNotRevalidated) {
  Start start;
  first_start(start, make_solid_png(2, 1, 200, 100, 0));
  write_file(start.cache() / "logo.bin", "damaged");
  start.result->update([](auto& slot) { slot = nullptr; });

  // The site wrongly answers 304 to an unconditional request: nothing is shown, nothing stored.
  start.expect_bootstrap_with_logo();
  start.site.expect("/logo.png", Reply::status_only(304),
                    [](const SeenRequest& r) { EXPECT_EQ(r.header("If-Modified-Since"), std::nullopt); });
  start.run();

  EXPECT_FALSE(start.shown_logo());
  EXPECT_EQ(read_file(start.cache() / "logo.bin"), "damaged");
  // The address stays and the date is dropped, so the next start asks without a condition again.
  EXPECT_EQ(read_file(start.cache() / "appearance.json"),
            cached_document("Tessaly Online", "Tessaly", TENANT_COLORS, start.logo_url(), "null"));
}

// Both statuses say that the logo is gone, unlike the failures in the next test, which leave the
// cached one in place.
TEST(RefreshBranding, LogoGoneRemovesTheCachedLogo) {
  for (const int status : {404, 410}) {
    SCOPED_TRACE(status);
    Start start;
    first_start(start, make_solid_png(2, 1, 200, 100, 0));

    start.expect_bootstrap_with_logo();
    start.site.expect("/logo.png", Reply::status_only(status));
    // The first start has already reported a change, so just the difference is checked.
    const int changes_before = start.reporter->logo_changes();
    start.run();

    EXPECT_FALSE(start.shown_logo()) << "the header loses its logo";
    EXPECT_EQ(start.reporter->logo_changes() - changes_before, 2) << "the cached logo, then none";
    EXPECT_FALSE(std::filesystem::exists(start.cache() / "logo.bin"));
    // Address and date go together with the file they describe.
    EXPECT_EQ(read_file(start.cache() / "appearance.json"),
              cached_document("Tessaly Online", "Tessaly", TENANT_COLORS, "null", "null"));
  }
}

// Texts and logo are handled apart: a failed download must not hold back the new name and colours,
// and these must not disturb the stored logo.
TEST(RefreshBranding, FailedLogoKeepsTheOldOneButCachesTheNewTexts) {
  const std::string old_logo = make_solid_png(2, 1, 200, 100, 0);
  // A 1500 x 1500 image stored without compression is about 9 MB; cut at 8 MiB it cannot decode.
  const std::string huge_logo = make_solid_png(1500, 1500, 9, 9, 9);
  // 1500 * 1500 * 4 pixel bytes and 1500 filter bytes make 9,001,500, above the limit of
  // 8,388,608. If the limit grew past that, the case would no longer test a cut file.
  ASSERT_GT(huge_logo.size(), LOGO_BYTE_LIMIT);

  struct Case {
    const char* name;
    Reply reply;
  };
  // The rows alone take 40 * 161 = 6440 bytes, so a connection closed after 100 bytes breaks well
  // inside the body.
  Reply dropped = Reply::ok(make_solid_png(40, 40, 1, 1, 1));
  dropped.drop_after = 100;
  Reply no_answer;
  no_answer.no_answer = true;
  const Case cases[] = {
      {"no answer", no_answer},
      {"dropped mid-body", dropped},
      {"server error", Reply::status_only(503)},
      {"forbidden", Reply::status_only(403)},
      {"no content", Reply::status_only(204)},
      {"another success status",
       [] {
         Reply r = Reply::ok(make_solid_png(5, 5, 1, 1, 1));
         // The body is a valid picture, so the status alone has to make the refresh turn it down.
         r.status = 203;
         return r;
       }()},
      {"empty body", Reply::ok("")},
      {"not an image", Reply::ok("<html>logo</html>").header("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT")},
      {"longer than the limit", Reply::ok(huge_logo).header("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start start;
    first_start(start, old_logo);
    const ino_t logo_file = inode(start.cache() / "logo.bin");

    // Same logo address, new name, and neither title nor colours: the name then serves as the
    // title too, and the colours fall back to the defaults.
    start.expect_bootstrap(R"({"server":{"name":"Renamed"},"bootstrap":{"logo":")" + start.logo_url() + R"("}})");
    start.site.expect("/logo.png", c.reply);
    start.run();

    ASSERT_TRUE(start.shown_logo());
    // The old logo is 2 wide and the pictures offered in the table are 5, 40 or 1500 wide.
    EXPECT_EQ(start.shown_logo()->width, 2);
    EXPECT_EQ(inode(start.cache() / "logo.bin"), logo_file);
    EXPECT_EQ(read_file(start.cache() / "logo.bin"), old_logo);
    // The last entry is checked because the first start has already added one.
    EXPECT_EQ(start.reporter->headers().back().text, "Renamed");
    // The date sent with a refused picture must not be stored; the old one still fits the old
    // file.
    EXPECT_EQ(read_file(start.cache() / "appearance.json"),
              cached_document("Renamed", "Renamed", DEFAULT_COLORS, start.logo_url(), STAMP));
  }
}

// A body over the limit is cut, not refused. The picture is complete long before the cut and the
// decoder does not mind the padding, while the oversized picture in the test above loses part of
// its own data.
TEST(RefreshBranding, LogoIsReadOnlyUpToTheLimit) {
  // A small image followed by padding: what is kept is exactly the first 8 MiB, which decodes.
  std::string padded = make_solid_png(2, 2, 5, 6, 7);
  // 4096 bytes more than may be kept, so a stored file of exactly the limit proves the cut.
  padded.resize(LOGO_BYTE_LIMIT + 4096, 'x');
  Start start;
  start.expect_bootstrap_with_logo();
  start.site.expect("/logo.png", Reply::ok(padded));
  start.run();

  ASSERT_TRUE(start.shown_logo());
  EXPECT_EQ(start.shown_logo()->width, 2);
  const std::string stored = read_file(start.cache() / "logo.bin");
  EXPECT_EQ(stored.size(), LOGO_BYTE_LIMIT);
  EXPECT_EQ(stored, padded.substr(0, LOGO_BYTE_LIMIT));
}

// The shown title is the bootstrap title, else the server name, else a built-in name. The stored
// display name skips the first step: in the row with a blank name and a title, the title is shown
// but the built-in name is stored.
TEST(RefreshBranding, ValuesOfTheBootstrapDocumentAndTheirDefaults) {
  struct Case {
    const char* name;
    const char* document;
    // Expected both as the text in the header and as the cached title.
    const char* subtitle;
    const char* display_name;
    Rgb primary, secondary, accent;
  };
  const Rgb P = DEFAULT_PRIMARY_COLOR, S = DEFAULT_SECONDARY_COLOR, A = DEFAULT_ACCENT_COLOR;
  // Colours are judged one by one: in the last row "red" is not understood and gives the default,
  // while its two neighbours are taken over.
  const Case cases[] = {
      {"no colours reset them to the defaults", R"({"server":{"name":"Tessaly"}})", "Tessaly", "Tessaly", P, S, A},
      {"a name of spaces counts as absent", R"({"server":{"name":"  \t "},"bootstrap":{"title":"Başlık"}})", "Başlık",
       "Brimvale", P, S, A},
      {"an empty title falls back to the name", R"({"server":{"name":"Tessaly"},"bootstrap":{"title":" "}})", "Tessaly",
       "Tessaly", P, S, A},
      {"nothing at all", "[1,2,3]", "Brimvale", "Brimvale", P, S, A},
      {"wrong types count as absent",
       R"({"server":{"name":5},"bootstrap":{"title":["x"],"colors":{"primary":[1,2,3]}}})", "Brimvale", "Brimvale", P,
       S, A},
      {"each colour on its own",
       R"j({"bootstrap":{"colors":{"primary":"red","secondary":" #010203 ","accent":"rgba(4,5,6,0.1)"}}})j", "Brimvale",
       "Brimvale", P, Rgb{1, 2, 3}, Rgb{4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start start;
    // A cache from an earlier start with other colours and texts, which the refresh replaces.
    Appearance earlier;
    earlier.title = "Old";
    earlier.display_name = "Old";
    // Differs from the defaults and from the colours in the table, so a value left over from the
    // cache would be noticed.
    earlier.primary = earlier.secondary = earlier.accent = Rgb{7, 7, 7};
    ASSERT_TRUE(write_cache_file(start.cache(), "appearance.json", appearance_document(earlier)));

    start.expect_bootstrap(c.document);
    // Without a logo address the tenant's default logo path is asked for.
    start.site.expect("/tenancy/assets/settings/general/logo.png", Reply::status_only(404));
    start.run();

    // One call is expected although the cache held other values, so the refresh itself does not
    // announce the cached texts.
    EXPECT_EQ(start.reporter->headers(), (std::vector<Header>{{c.subtitle, c.primary, c.secondary, c.accent}}));
    const Appearance cached = load_appearance(start.cache());
    EXPECT_EQ(cached.title, c.subtitle);
    EXPECT_EQ(cached.display_name, c.display_name);
    EXPECT_EQ(cached.primary, c.primary);
    EXPECT_EQ(cached.secondary, c.secondary);
    EXPECT_EQ(cached.accent, c.accent);
  }
}

// Without a usable bootstrap document the cached appearance stays as it is: no header is reported,
// no file is written and the logo is not asked for. The cached logo is still decoded and shown.
TEST(RefreshBranding, FailedBootstrapChangesAndWritesNothing) {
  Reply no_answer;
  no_answer.no_answer = true;
  // What arrives before the drop is a complete document; only the broken transfer rejects it.
  Reply dropped = Reply::ok(R"({"server":{"name":"Cut"}})" + std::string(20000, ' '));
  dropped.drop_after = 1000;
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"no answer", no_answer},
      {"dropped mid-body", dropped},
      {"server error", Reply::status_only(500)},
      {"not found", Reply::status_only(404)},
      {"not JSON", Reply::ok("<html>maintenance</html>")},
      {"empty body", Reply::ok("")},
      {"not UTF-8", Reply::ok("{\"server\":{\"name\":\"\xff\xfe\"}}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start start;
    const std::string logo = make_solid_png(2, 1, 200, 100, 0);
    first_start(start, logo);
    // Content and inodes are noted before the failing run, so a rewrite with the same content
    // would be noticed too.
    const std::string document = read_file(start.cache() / "appearance.json");
    const ino_t document_file = inode(start.cache() / "appearance.json");
    const ino_t logo_file = inode(start.cache() / "logo.bin");
    // A new reporter leaves out the calls of the first start, so an empty list speaks for the
    // second run alone.
    start.reporter = std::make_shared<RecordingBrandingReporter>();
    // Emptied so that a logo seen afterwards must have come from the cache during this run.
    start.result->update([](auto& slot) { slot = nullptr; });

    start.site.expect("/api/bootstrap/v3", c.reply);  // and no logo request after it
    start.run();

    EXPECT_TRUE(start.reporter->headers().empty());
    EXPECT_EQ(inode(start.cache() / "appearance.json"), document_file);
    EXPECT_EQ(inode(start.cache() / "logo.bin"), logo_file);
    EXPECT_EQ(read_file(start.cache() / "appearance.json"), document);
    // Exactly the two cache files, so no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(start.cache()), {}), 2);
    EXPECT_TRUE(start.shown_logo()) << "the cached logo is still shown";
  }
}

// The cache folder itself must not appear either. With no logo before and none after, no change is
// reported.
TEST(RefreshBranding, NothingCachedAndNoSiteLeavesNoFiles) {
  Start start;
  start.run("http://127.0.0.1:1");  // nothing listens there
  EXPECT_FALSE(std::filesystem::exists(start.cache()));
  EXPECT_FALSE(start.shown_logo());
  EXPECT_TRUE(start.reporter->headers().empty());
  EXPECT_EQ(start.reporter->logo_changes(), 0);
}

}  // namespace
}  // namespace launcher
