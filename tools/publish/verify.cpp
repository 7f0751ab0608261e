/*
 * Checks a published tree, on disk or over HTTP, the way launchers would use it, and gathers the
 * findings in a VerifyReport. verify_tree picks a Source, which turns a document path or a listed
 * address into a local file, and a Checker runs its checks on those files. The file list comes
 * first: without a readable one the run ends, and for a folder its addresses can supply the base
 * address. Names, list statement, packages with their deltas, announcement and bootstrap document
 * follow. A broken package is noted and the next one is still checked.
 */
#include "publish/verify.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "common/text.h"
#include "platform/file.h"
#include "publish/announcement.h"
#include "publish/branding.h"
#include "publish/delta_files.h"
#include "publish/digest.h"
#include "publish/file_list.h"
#include "publish/names.h"
#include "publish/publisher.h"
#include "publish/signing.h"
#include "signed_list/statement.h"

namespace launcher::publish {

namespace fs = std::filesystem;

namespace {

// What the launcher itself accepts for the list; the other documents are smaller still.
constexpr uint64_t DOCUMENT_LIMIT = 10 * 1024 * 1024;
// A package without a listed size is read up to this many bytes.
constexpr uint64_t UNLISTED_PACKAGE_LIMIT = uint64_t{8} << 30;
// What a launcher package may carry beyond its announced size (besides 1/64 of it).
constexpr uint64_t LAUNCHER_PACKAGE_SLACK = 64 * 1024;
constexpr long CONNECT_TIMEOUT_SECONDS = 10;
// A transfer slower than this many bytes a second for the given time is given up.
constexpr long LOW_SPEED_BYTES = 1024;
// Together with the rate above this stands in for a limit on the whole transfer: a large package
// may take hours as long as it keeps moving.
constexpr long LOW_SPEED_SECONDS = 30;

// The package texts take the list entry's name first and the package address second. They go
// through Checker::problem, whose parameter type has the placeholders checked against the
// arguments at compile time.
constexpr const char* MISSING_PACKAGE_TEXT = "{}: the package {} is missing";
constexpr const char* UNREACHABLE_PACKAGE_TEXT = "{}: the package {} cannot be fetched: {}";
constexpr const char* PACKAGE_SIZE_TEXT = "{}: the package {} is {} bytes, the list says {}";
constexpr const char* PACKAGE_LARGER_TEXT = "{}: the package {} is larger than the {} bytes the list says";
constexpr const char* NOT_A_ZIP_TEXT = "{}: the package {} is not a readable ZIP archive: {}";
constexpr const char* ENTRY_MISSING_TEXT = "{}: the package {} does not hold {}";
constexpr const char* ENTRY_SIZE_TEXT = "{}: the package {} holds {} bytes, the list says {}";
constexpr const char* ENTRY_CRC_TEXT = "{}: the package {} holds CRC-32 {}, the list says {}";
constexpr const char* ENTRY_UNREADABLE_TEXT = "{}: the file in the package {} does not unpack: {}";
constexpr const char* ENTRY_SHA256_TEXT = "{}: the package {} holds SHA-256 {}, the list says {}";
constexpr std::string_view MALFORMED_SIGNATURE_TEXT =
    "the launcher announcement's signature is not \"ed25519-v1:\" and a 64-byte base64 signature; launchers "
    "refuse it";
constexpr std::string_view UNSIGNED_TEXT =
    "the launcher announcement carries no signature; launchers built with this key refuse it";
constexpr std::string_view SIGNED_WITHOUT_SIZE_TEXT =
    "the launcher announcement gives no size; launchers built with this key refuse it unsized";
constexpr std::string_view VERSION_LINE_BREAK_TEXT =
    "the launcher announcement's version holds a line break; launchers never accept its signature";
constexpr const char* SIGNATURE_MISMATCH_TEXT =
    "the launcher announcement's signature does not verify with the key {} for version \"{}\", {} bytes and "
    "SHA-256 {} (another key, a statement for another version or size, or other bytes)";
constexpr const char* BAD_KEY_TEXT = "the public key must be 64 hexadecimal digits; {} characters were given";
// A 64-byte signature in padded base64: 86 digits and "==".
constexpr std::size_t SIGNATURE_DIGITS = 86;
constexpr std::size_t PUBLIC_KEY_DIGITS = 64;
constexpr std::string_view NO_ANNOUNCEMENT_NOTE =
    "no launcher announcement: launchers report HTTP 404 for their update check";
constexpr std::string_view NO_BOOTSTRAP_NOTE = "no bootstrap document: launchers keep their built-in look";

// What one address or path gave.
struct Fetched {
  bool found = false;   // false with no failure: it is not there (no such file, HTTP 404 or 410)
  std::string failure;  // it could not be told (unreachable, another status, a read error)
  // Set only when found is true; callers test failure first, then found. Over HTTP the file
  // belongs to the HttpSource and is deleted with it.
  fs::path path;        // the bytes, in a file the checks read
};

// Lets the same checks run on a folder and on a server. An implementation must keep "not there"
// apart from "could not be told", because a missing optional document is just a note while an
// unreachable one is a problem.
class Source {
 public:
  virtual ~Source() = default;
  // A document by its path below the tenant's base address ("api/client/v3/filelist").
  virtual Fetched document(std::string_view path) = 0;
  // What a listed address serves; more than `limit` bytes are not read.
  virtual Fetched file(const std::string& url, uint64_t limit) = 0;
};

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The base64 part of a "<signature>" value in the form launchers read; nothing for any other text.
std::optional<std::string_view> signature_base64(std::string_view value) {
  if (!value.starts_with(LAUNCHER_SIGNATURE_PREFIX)) return std::nullopt;
  value.remove_prefix(LAUNCHER_SIGNATURE_PREFIX.size());
  // 64 bytes take 88 characters: the first 63 fill 84 digits, and the last byte needs two more
  // digits and two equals signs.
  if (value.size() != SIGNATURE_DIGITS + 2 || !value.ends_with("==")) return std::nullopt;
  for (char c : value.substr(0, SIGNATURE_DIGITS)) {
    if (!is_base64_digit(c)) return std::nullopt;
  }
  return value;
}

std::string strip_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// Gives nothing when a percent sign is not followed by two hex digits: %2F becomes a slash, while
// %zz or a %2 at the end is refused. A plus sign stays a plus.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || hex_digit_value(text[i + 1]) < 0 || hex_digit_value(text[i + 2]) < 0)
      return std::nullopt;
    out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
    i += 2;
  }
  return out;
}

// A tree on disk: addresses below its base address are its files.
class TreeSource : public Source {
 public:
  TreeSource(fs::path tree, std::string base) : tree_(std::move(tree)), base_(std::move(base)) {}

  Fetched document(std::string_view path) override { return at(tree_ / path); }

  // Maps a listed address to a file: with base B, B/packages/a%20b.zip?v=3 becomes packages/a
  // b.zip below the tree. The limit is not applied here, so the size checks of the callers do that
  // work.
  Fetched file(const std::string& url, uint64_t) override {
    const std::string plain = strip_query(url);
    // The added slash keeps a base ending in /game from matching addresses under /game2. With an
    // empty base, an address has to begin with a slash.
    if (!plain.starts_with(base_ + "/")) {
      return Fetched{false, fmt::format("it is not below the tree's base address {}", base_), {}};
    }
    const auto relative = percent_decode(plain.substr(base_.size() + 1));
    if (!relative) return Fetched{false, "its address is not percent-encoded correctly", {}};
    for (const auto& part : fs::path(*relative)) {
      if (part == "..") return Fetched{false, "its address leaves the tree", {}};
    }
    return at(tree_ / *relative);
  }

 private:
  // A missing path can come back through ec as well; that means not there, while other errors,
  // such as a denied folder, are failures. A folder at that path counts as not there.
  static Fetched at(const fs::path& path) {
    std::error_code ec;
    const bool exists = fs::is_regular_file(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Fetched{false, ec.message(), {}};
    return Fetched{exists, "", path};
  }

  fs::path tree_;
  std::string base_;
};

// A served tree, fetched over HTTP into a private folder that goes when the check ends.
class HttpSource : public Source {
 public:
  explicit HttpSource(std::string base) : base_(std::move(base)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string folder = (fs::temp_directory_path() / "client-publish-verify-XXXXXX").string();
    // On failure folder_ stays empty; the constructor has no result to return, so file() reports
    // it when the first fetch is made.
    if (::mkdtemp(folder.data()) != nullptr) folder_ = folder;
  }
  ~HttpSource() override {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  HttpSource(const HttpSource&) = delete;
  HttpSource& operator=(const HttpSource&) = delete;

  Fetched document(std::string_view path) override {
    // The query the launcher sends, so a cache in front answers as it answers launchers.
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return file(fmt::format("{}/{}?_t={}", base_, path, now), DOCUMENT_LIMIT);
  }

  // Downloads into a newly numbered file, so paths returned earlier stay valid while the
  // HttpSource lives. libcurl does not treat an HTTP error status as a failed transfer here, so
  // the transfer code is judged first and the status after it.
  Fetched file(const std::string& url, uint64_t limit) override {
    if (folder_.empty()) return Fetched{false, "no private temporary folder could be made", {}};
    const fs::path target = folder_ / fmt::format("{}", ++count_);
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(target.c_str(), "wb"), &std::fclose);
    if (!out) return Fetched{false, fmt::format("cannot write {}", target.string()), {}};
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Fetched{false, "libcurl could not be set up", {}};
    Sink sink{out.get(), limit, 0, false};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, LOW_SPEED_SECONDS);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Sink::write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // The checks open the file by name, so buffered bytes must be written out by now. A full disk
    // shows up here, whereas the result of fclose in the deleter is dropped.
    if (std::fflush(out.get()) != 0) return Fetched{false, fmt::format("cannot write {}", target.string()), {}};
    // Sink::write ends an oversized transfer by returning 0, which libcurl reports as a write
    // error. With over_limit set that is expected, and the cut file is passed on so that a size
    // check can see the extra byte.
    if (code != CURLE_OK && !sink.over_limit) return Fetched{false, curl_easy_strerror(code), {}};
    if (status == 404 || status == 410) return Fetched{false, "", {}};
    if (status < 200 || status >= 300) return Fetched{false, fmt::format("HTTP {}", status), {}};
    return Fetched{true, "", target};
  }

 private:
  struct Sink {
    FILE* out;
    uint64_t limit;
    uint64_t written;
    bool over_limit;
    static size_t write(char* data, size_t size, size_t count, void* self) {
      auto* sink = static_cast<Sink*>(self);
      const std::size_t n = size * count;
      // One byte past the limit is kept, so a size check sees that there was more.
      const uint64_t room = sink->limit + 1 - std::min(sink->written, sink->limit + 1);
      // With a limit of 10 and 8 bytes written, room is 3: of 5 arriving bytes 3 are kept, the
      // total becomes 11, and returning 0 stops the transfer.
      const std::size_t kept = static_cast<std::size_t>(std::min<uint64_t>(n, room));
      if (kept > 0 && std::fwrite(data, 1, kept, sink->out) != kept) return 0;
      sink->written += kept;
      if (kept < n) {
        sink->over_limit = true;
        return 0;
      }
      return n;
    }
  };

  std::string base_;
  fs::path folder_;
  unsigned count_ = 0;
};

// Findings go straight into the caller's report, which must outlive the Checker. source is a plain
// pointer because verify_tree may put another Source in its place once the list has been read.
struct Checker {
  Source* source;
  VerifyReport& report;
  std::optional<std::string> public_key_hex;

  template <typename... Args>
  void problem(fmt::format_string<Args...> text, Args&&... args) {
    report.problems.push_back(fmt::format(text, std::forward<Args>(args)...));
  }

  // Nothing in return means that a problem was added, except for an optional document that is not
  // there; its caller then adds a note. The texts begin with "the" and the value of what, and
  // check_announcement and check_bootstrap look for that beginning, so the wording and those tests
  // must change together.
  std::optional<std::string> read_document(std::string_view path, std::string_view what, bool required) {
    const Fetched fetched = source->document(path);
    if (!fetched.failure.empty()) {
      problem("the {} {} cannot be fetched: {}", what, path, fetched.failure);
      return std::nullopt;
    }
    if (!fetched.found) {
      if (required) problem("the {} {} is missing", what, path);
      return std::nullopt;
    }
    auto bytes = platform::read_whole_file(fetched.path, DOCUMENT_LIMIT);
    if (!bytes) {
      problem("the {} {} cannot be read: {}", what, path, bytes.error().message());
      return std::nullopt;
    }
    return std::move(*bytes);
  }

  // The package holds `entry_name` with that size and CRC-32 (when one is given), and its bytes
  // unpack to them; then their digest. No more than `size` bytes are ever read out.
  std::optional<FileDigest> check_archive(const fs::path& path, std::string_view label, std::string_view url,
                                          std::string_view entry_name, uint64_t size, std::optional<uint32_t> crc) {
    int code = 0;
    std::unique_ptr<zip_t, void (*)(zip_t*)> archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code),
                                                     &zip_discard);
    if (!archive) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      problem(NOT_A_ZIP_TEXT, label, url, zip_error_strerror(&error));
      zip_error_fini(&error);
      return std::nullopt;
    }
    const zip_int64_t index = zip_name_locate(archive.get(), std::string(entry_name).c_str(), 0);
    zip_stat_t st;
    zip_stat_init(&st);
    if (index < 0 || zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) {
      problem(ENTRY_MISSING_TEXT, label, url, entry_name);
      return std::nullopt;
    }
    const bool crc_differs = crc && st.crc != *crc;
    if (st.size != size) problem(ENTRY_SIZE_TEXT, label, url, st.size, size);
    if (crc_differs) problem(ENTRY_CRC_TEXT, label, url, crc_hex(st.crc), crc_hex(*crc));
    if (st.size != size || crc_differs) return std::nullopt;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0), &zip_fclose);
    if (!entry) {
      problem(ENTRY_UNREADABLE_TEXT, label, url, zip_strerror(archive.get()));
      return std::nullopt;
    }
    // libzip checks the recorded CRC-32 when the entry has been read to its end.
    std::vector<char> buffer(1 << 16);
    StreamDigest stream;
    uint64_t total = 0;
    for (;;) {
      // One byte past the size at most, so that more bytes than recorded show.
      const uint64_t room = size + 1 - total;
      // With size 100 and 100 bytes read, room is 1: a matching entry returns 0 there, while a
      // longer one returns a byte, total becomes 101 and the loop ends. total does not exceed size
      // when the loop comes round, so room is at least 1 and a 0 from zip_fread means the end.
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), std::min<uint64_t>(buffer.size(), room));
      if (n < 0) {
        problem(ENTRY_UNREADABLE_TEXT, label, url, zip_file_strerror(entry.get()));
        return std::nullopt;
      }
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      if (total > size) break;
      stream.add(buffer.data(), static_cast<std::size_t>(n));
    }
    const FileDigest digest = stream.finish();
    // Compared with the recorded CRC-32 and not with crc, because crc may be absent; where it was
    // given, the two are known to be equal by now.
    if (total != size || digest.crc32 != st.crc) {
      problem(ENTRY_UNREADABLE_TEXT, label, url, "its bytes do not match the list");
      return std::nullopt;
    }
    return digest;
  }

  // Stops at the first step that fails. For version 7 an address p.zip is fetched as p.zip?v=7,
  // and p.zip?a=1 as p.zip?a=1&v=7, while the problems name the address as listed. A package_size
  // of 0 means the list gives none.
  void check_package(const ListedFile& f) {
    // The address the launcher asks for: the listed one with the version query.
    const std::string url = fmt::format(
        "{}{}v={}", f.package_url, f.package_url.find('?') == std::string::npos ? "?" : "&", percent_encode(f.version));
    const Fetched fetched = source->file(url, f.package_size > 0 ? f.package_size : UNLISTED_PACKAGE_LIMIT);
    if (!fetched.failure.empty()) return problem(UNREACHABLE_PACKAGE_TEXT, f.name, f.package_url, fetched.failure);
    if (!fetched.found) return problem(MISSING_PACKAGE_TEXT, f.name, f.package_url);
    std::error_code ec;
    const uint64_t size = fs::file_size(fetched.path, ec);
    if (ec) return problem(UNREACHABLE_PACKAGE_TEXT, f.name, f.package_url, ec.message());
    // Over HTTP the file ends one byte past the listed size, so its true size is unknown and the
    // text gives none: listed 1000, served 5000, it measures 1001. A shorter file is complete, so
    // the next text can name its size.
    if (f.package_size > 0 && size > f.package_size)
      return problem(PACKAGE_LARGER_TEXT, f.name, f.package_url, f.package_size);
    if (f.package_size > 0 && size != f.package_size)
      return problem(PACKAGE_SIZE_TEXT, f.name, f.package_url, size, f.package_size);
    const auto digest = check_archive(fetched.path, f.name, f.package_url, f.name, f.size, f.crc32);
    // Launchers refuse a file whose content is not the listed SHA-256, even with the right CRC-32.
    if (digest && !f.sha256.empty() && digest->sha256_hex != f.sha256)
      problem(ENTRY_SHA256_TEXT, f.name, f.package_url, digest->sha256_hex, f.sha256);
  }

  // A listed delta must rebuild the file as the package does: launchers fall back on a broken one,
  // but every player with an older copy then pays for the whole package.
  void check_delta(const ListedFile& f) {
    if (f.delta_index_url.empty()) return;
    // No path with an empty why means the file is not there; a filled why says what kept it from
    // being fetched.
    const DeltaFetch fetch = [this](const std::string& url, uint64_t limit,
                                    std::string& why) -> std::optional<fs::path> {
      const Fetched fetched = source->file(url, limit);
      why = fetched.failure;
      if (!fetched.found) return std::nullopt;
      return fetched.path;
    };
    for (std::string& p : check_delta_files(f.name, f.size, f.crc32, f.delta_index_url, f.delta_pack_url, fetch)) {
      report.problems.push_back(std::move(p));
    }
  }

  void check_names(const std::vector<ListedFile>& files) {
    std::vector<std::string> names;
    std::set<std::string> keys;
    for (const ListedFile& f : files) {
      if (auto why = name_problem(f.name)) problem("{}: the launcher would refuse this name: it {}", f.name, *why);
      if (!keys.insert(unicode_lower(package_key(f.name, f.version))).second)
        problem("{}: shares its package name with another entry", f.name);
      names.push_back(f.name);
    }
    for (const auto& [a, b] : case_duplicates(names)) problem("{} and {}: the launcher treats them as one file", a, b);
  }

  // Launchers built with the key take the list only with its statement: readable, signed with
  // the key, over these exact bytes, and not expired. Without the key there is nothing to check it
  // against.
  void check_list_statement(const std::string& list_bytes) {
    if (!public_key_hex) return;
    const auto text = read_document(LIST_STATEMENT_FILE, "file list statement", true);
    if (!text) return;
    auto statement = read_list_statement(*text);
    if (!statement) return problem("the file list statement does not read: {}", statement.error());
    if (!list_statement_signature_valid(*statement, *public_key_hex)) {
      return problem("the file list statement is not signed with the key {}", *public_key_hex);
    }
    if (statement->sha256_hex != sha256_hex(list_bytes)) {
      return problem("the file list statement is for other list bytes (SHA-256 {}, the list has {})",
                     statement->sha256_hex, sha256_hex(list_bytes));
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The moment of expiry already counts as expired: with expires at 1000, a clock at 999 passes
    // and one at 1000 does not. A clock before 1970 gives a negative now, which the cast would
    // turn into a huge number, so the test is skipped then.
    if (now >= 0 && static_cast<uint64_t>(now) >= statement->expires) {
      return problem("the file list statement expired at {} (Unix time); publish again", statement->expires);
    }
    report.notes.push_back(fmt::format("the file list is signed: version {}, valid until {} (Unix time)",
                                       statement->version, statement->expires));
  }

  // Reads the fields, fetches the package, compares its "client" entry with the announced size and
  // CRC-32, and verifies the signature last, because the signed statement needs the SHA-256 that
  // check_archive computes while unpacking.
  void check_announcement() {
    const auto text = read_document(ANNOUNCEMENT_PATH, "launcher announcement", false);
    if (!text) {
      // read_document returns nothing both for a missing document and for one it could not fetch.
      // The wording of the last problem tells them apart, so a failure does not also get the note
      // that there is no announcement.
      if (report.problems.empty() || !report.problems.back().starts_with("the launcher announcement"))
        report.notes.emplace_back(NO_ANNOUNCEMENT_NOTE);
      return;
    }
    const auto version = tag(*text, "version");
    const auto url = tag(*text, "url");
    if (!version || !url) return problem("the launcher announcement does not name a {}", !version ? "version" : "url");
    if (auto why = launcher_version_problem(*version))
      problem("the launcher announcement's version \"{}\" {}", *version, *why);
    const auto size = tag(*text, "size");
    const auto crc = tag(*text, "crc32");
    uint64_t listed_size = 0;
    uint32_t listed_crc = 0;
    // number() can store a value and still return false, as 12x leaves 12 behind, so the two flags
    // decide whether the values may be used.
    const bool size_read = size && number(*size, 10, listed_size);
    const bool crc_read = crc && number(*crc, 16, listed_crc);
    // Launchers read the signature trimmed, and, built with a key, require it and a size.
    std::optional<std::string_view> signature;
    const auto signature_tag = tag(*text, "signature");
    // signature is a view into this string, so it has to be a named local that lives to the end of
    // the method.
    const std::string signature_value(signature_tag ? trim(*signature_tag) : "");
    if (signature_tag) {
      signature = signature_base64(signature_value);
      if (!signature) problem(MALFORMED_SIGNATURE_TEXT);
    } else if (public_key_hex) {
      problem(UNSIGNED_TEXT);
    }
    const bool check_signature = public_key_hex && signature;
    // The statement contains the size, so without one it cannot be built, and the package is not
    // even fetched.
    if (check_signature && (!size_read || listed_size == 0)) {
      problem(SIGNED_WITHOUT_SIZE_TEXT);
      return;
    }
    // Launchers stop a download that passes the announced size by more than the ZIP's overhead.
    const uint64_t limit =
        size_read && listed_size > 0 ? listed_size + listed_size / 64 + LAUNCHER_PACKAGE_SLACK : UNLISTED_PACKAGE_LIMIT;
    // For an announced size of 6,400,000 bytes the limit is 6,400,000 + 100,000 + 65,536 =
    // 6,565,536.
    const Fetched fetched = source->file(*url, limit);
    if (!fetched.failure.empty())
      return problem("the announced launcher package {} cannot be fetched: {}", *url, fetched.failure);
    if (!fetched.found) return problem("the announced launcher package {} is missing", *url);
    std::error_code ec;
    const uint64_t fetched_size = fs::file_size(fetched.path, ec);
    if (ec) return problem("the announced launcher package {} cannot be fetched: {}", *url, ec.message());
    if (fetched_size > limit)
      return problem("the announced launcher package {} is larger than launchers accept for {} bytes", *url,
                     listed_size);
    // Without a signature to verify, both numbers are needed for the comparison. With one, the
    // CRC-32 may be missing, because the signed SHA-256 covers the content.
    if (!check_signature && (!size_read || !crc_read)) {
      report.notes.push_back(
          fmt::format("the launcher announcement gives no size and CRC-32 to check {} against", *url));
      return;
    }
    const auto digest = check_archive(fetched.path, "the launcher", *url, "client", listed_size,
                                      crc_read ? std::optional(listed_crc) : std::nullopt);
    if (!check_signature || !digest) return;
    const std::string_view announced_version = trim(*version);
    // The statement is made of lines, so a line break inside the version would shift the fields
    // after it.
    if (announced_version.find_first_of("\r\n") != std::string_view::npos) return problem(VERSION_LINE_BREAK_TEXT);
    const std::string statement = launcher_update_statement(announced_version, listed_size, digest->sha256_hex);
    // Size and hash are those of the unpacked client, not of the ZIP around it, so the same
    // content packed again still verifies.
    if (digest->sha256_hex.empty() || !verify_signature(*public_key_hex, statement, *signature)) {
      problem(SIGNATURE_MISMATCH_TEXT, *public_key_hex, announced_version, listed_size, digest->sha256_hex);
    }
  }

  // Optional like the announcement, with the same look at the last problem before the note is
  // added. A document without a bootstrap object or a logo string passes without a word, as there
  // is no image to fetch.
  void check_bootstrap() {
    const auto text = read_document(BOOTSTRAP_PATH, "bootstrap document", false);
    if (!text) {
      if (report.problems.empty() || !report.problems.back().starts_with("the bootstrap document"))
        report.notes.emplace_back(NO_BOOTSTRAP_NOTE);
      return;
    }
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
      return problem("the bootstrap document is not JSON: {}", e.what());
    }
    if (!doc.is_object()) return problem("the bootstrap document is not a JSON object");
    const auto bootstrap = doc.find("bootstrap");
    if (bootstrap == doc.end() || !bootstrap->is_object()) return;
    const auto logo = bootstrap->find("logo");
    if (logo == bootstrap->end() || !logo->is_string()) return;
    const std::string url = logo->get<std::string>();
    const Fetched fetched = source->file(url, DOCUMENT_LIMIT);
    if (!fetched.failure.empty()) return problem("the logo {} cannot be fetched: {}", url, fetched.failure);
    if (!fetched.found) return problem("the logo {} is missing", url);
    auto bytes = platform::read_whole_file(fetched.path, DOCUMENT_LIMIT + 1);
    if (!bytes || !logo_extension(*bytes)) problem("the logo {} is neither a PNG nor a JPEG image", url);
  }

  // Succeeds only when the whole text is a number that fits T: 1F in base 16 gives 31, while 42x,
  // an empty text or an overflow fails. from_chars takes neither a plus sign nor a 0x prefix, so
  // hexadecimal values must be bare digits.
  template <typename T>
  static bool number(std::string_view text, int base, T& out) {
    text = trim(text);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
  }

  // The first "<name>...</name>" of the announcement, its entities decoded.
  static std::optional<std::string> tag(const std::string& text, const std::string& name) {
    // A plain text search and not an XML parser: an opening tag with attributes is not found, and
    // tags inside the value come back as part of it.
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const std::size_t start = text.find(open);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = text.find(close, start + open.size());
    if (end == std::string::npos) return std::nullopt;
    std::string value = text.substr(start + open.size(), end - start - open.size());
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      bool replaced = false;
      for (const auto& [entity, c] : {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'},
                                      std::pair{"&quot;", '"'}, std::pair{"&apos;", '\''}}) {
        // One pass over the raw text, so what has been decoded is not decoded again: &amp;lt;
        // gives &lt; and stops there. An entity outside this table stays as written.
        if (std::string_view(value).substr(i).starts_with(entity)) {
          out += c;
          i += std::string_view(entity).size() - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) out += value[i];
    }
    return out;
  }
};

// The base address a tree's packages are listed under: the part before "/packages/".
std::optional<std::string> listed_base(const std::vector<ListedFile>& files) {
  for (const ListedFile& f : files) {
    // rfind takes the last match, so a base with such a folder in its own path stays whole. The
    // first entry that matches decides for the whole list; packages under another base are then
    // reported as not below it.
    const std::size_t at = f.package_url.rfind(std::string("/") + PACKAGES_DIR + "/");
    if (at != std::string::npos) return f.package_url.substr(0, at);
  }
  return std::nullopt;
}

// Addresses are put together as base, slash and path, so a slash left here would be doubled and
// the prefix test in TreeSource::file would fail.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// on_progress may be empty; otherwise it is called from this function, first with none done and
// then after each list entry. An early return leaves a problem in the report, so a run that was
// cut short cannot pass for a good one. When both a url and a tree are given, the url wins.
VerifyReport verify_tree(const VerifyOptions& options, const std::function<void(const VerifyProgress&)>& on_progress) {
  VerifyReport report;
  std::unique_ptr<Source> source;
  std::optional<std::string> list_text;
  if (options.url) {
    source = std::make_unique<HttpSource>(without_trailing_slashes(*options.url));
  } else if (options.tree) {
    // The base stays empty because document() does not use it, and file() is not called before the
    // second TreeSource takes over.
    source = std::make_unique<TreeSource>(*options.tree, "");
  } else {
    report.problems.emplace_back("nothing to verify: give a tree folder or a base address");
    return report;
  }
  if (options.public_key_hex) {
    const std::string& key = *options.public_key_hex;
    const bool hex = key.size() == PUBLIC_KEY_DIGITS &&
                     std::all_of(key.begin(), key.end(), [](char c) { return hex_digit_value(c) >= 0; });
    if (!hex) {
      report.problems.push_back(fmt::format(BAD_KEY_TEXT, key.size()));
      return report;
    }
  }
  Checker checker{source.get(), report, options.public_key_hex};
  list_text = checker.read_document(FILE_LIST_PATH, "file list", true);
  if (!list_text) return report;
  auto files = read_file_list(*list_text);
  if (!files) {
    checker.problem("the file list does not read: {}", files.error());
    return report;
  }
  // What the publisher's reading lets pass, the launchers' stricter one may still refuse.
  if (auto refusal = launcher_refusal(*list_text, *files, read_removed_entries(*list_text).size())) {
    checker.problem("{}", *refusal);
    return report;
  }
  if (files->empty()) checker.problem("the file list names no files");
  if (!options.url) {
    // A folder knows no address of its own; the list's addresses say where it is served.
    const auto base =
        options.tree_base_url ? std::optional(without_trailing_slashes(*options.tree_base_url)) : listed_base(*files);
    // The assignment destroys the first TreeSource, so checker.source points at nothing until the
    // next line renews it. options.tree is set here, since the function has returned if neither it
    // nor a url was given.
    source = std::make_unique<TreeSource>(*options.tree, base.value_or(""));
    checker.source = source.get();
  }
  checker.check_names(*files);
  checker.check_list_statement(*list_text);

  VerifyProgress progress;
  progress.packages_total = files->size();
  if (on_progress) on_progress(progress);
  for (const ListedFile& f : *files) {
    checker.check_package(f);
    checker.check_delta(f);
    ++report.packages_checked;
    ++progress.packages_done;
    if (on_progress) on_progress(progress);
  }
  checker.check_announcement();
  checker.check_bootstrap();
  return report;
}

}  // namespace launcher::publish
