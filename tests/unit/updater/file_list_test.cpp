/*
 * Exercises the path from a JSON file list to download jobs, and the HTTP fetch that delivers that
 * list. Most cases build a document with the entry and list helpers, parse it with read_file_list,
 * convert the result with jobs_from_file_list and compare the jobs through JobView. The one-pass
 * read_file_list_jobs gets the same documents and must agree with the two steps on both jobs and
 * error text. The fetch tests run fetch_file_list against a local TestServer, whose replies have
 * to be registered before the call. Results are asserted before they are dereferenced, because a
 * failed parse holds only an error.
 */
#include "updater/file_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>

#include "net/api_headers.h"
#include "test_server.h"

namespace launcher {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestServer;

// Holds the fields of a DownloadJob that the table cases compare, so the defaulted equality checks
// them in one go. The digest, the delta and the removed field are left out, so tests that care
// about those must check them on the job itself.
struct JobView {
  std::string name, url, key;
  // Optional so that a checksum that is missing or unreadable stays distinct from one whose value
  // is 0.
  std::optional<uint32_t> crc32;
  int64_t file_size, last_modified, package_size;
  bool operator==(const JobView&) const = default;
};

// GoogleTest finds this through argument-dependent lookup and uses it to print mismatching jobs; a
// missing checksum shows as "-", so it can't be mistaken for 0.
std::ostream& operator<<(std::ostream& os, const JobView& j) {
  return os << "{" << j.name << " " << j.url << " " << j.key << " crc=" << (j.crc32 ? std::to_string(*j.crc32) : "-")
            << " " << j.file_size << " " << j.last_modified << " " << j.package_size << "}";
}

// Keeps the order of the jobs, so comparing two views also checks that entries come out in
// document order.
std::vector<JobView> view(const std::vector<DownloadJob>& jobs) {
  std::vector<JobView> out;
  for (const auto& j : jobs)
    out.push_back({j.name, j.url, j.key, j.crc32, j.file_size, j.last_modified, j.package_size});
  return out;
}

// One entry with the given package and installed-file members.
std::string entry(std::string_view zip, std::string_view original) {
  // Both arguments are pasted in as raw member text without the outer braces, which lets a case
  // write repeated, missing or malformed members that a JSON writer would not produce.
  return "{\"zip_file\":{" + std::string(zip) + "},\"original_file\":{" + std::string(original) + "}}";
}
// Takes the entries already separated by commas; nothing is added between them, so a case can also
// supply a faulty separator.
std::string list(std::string_view entries) { return "{\"zip_files\":[" + std::string(entries) + "]}"; }

// A valid installed-file record without a checksum. With version "1" it gives the key "a.dat.1"
// and a job whose crc32 is empty.
constexpr std::string_view FILE_A = R"("name":"a.dat","size":10,"last_modified":42)";

// Covers what is kept, dropped and derived when a valid document becomes jobs. An entry lacking
// either record, the url or the name is left out without failing the list, while the entries
// around it survive.
TEST(FileList, DocumentsIntoJobs) {
  struct Case {
    const char* what;
    std::string document;
    std::vector<JobView> jobs;
  };
  // With a blank version, one is made from checksum, size and modification time: " abcdef ", 1024
  // and 42 give "00abcdef-1024-42", the checksum padded to eight digits. An unreadable checksum
  // such as "0x1f" counts as zeros there but stays empty in the job. The version is appended to
  // the url with "?v=", or "&v=" if a query is already present, percent-encoded; the key takes the
  // same version with unsuitable characters replaced by underscores.
  const std::vector<Case> cases = {
      {"zip_files null", R"({"zip_files":null})", {}},
      {"empty object", "{}", {}},
      {"only other members", R"({"other":[1,2,{"x":1}],"more":"y"})", {}},
      {"white space around", " \n\t{}\r\n ", {}},
      {"plain entry",
       list(entry(R"("url":"http://h/a.zip","size":77,"version":"7")",
                  R"("name":"maps/area0.dat","size":10,"crc32":"DEADBEEF","last_modified":42)")),
       {{"maps/area0.dat", "http://h/a.zip?v=7", "maps_area0.dat.7", 0xDEADBEEFu, 10, 42, 77}}},
      {"dropped entries keep the others",
       list(R"({"zip_file":null,"original_file":{"name":"x","size":1,"last_modified":1}},)" +
            entry(R"("url":"")", FILE_A) + "," + entry(R"("size":5)", FILE_A) + "," +
            entry(R"("url":"http://h/n.zip")", R"("size":1,"last_modified":1)") + "," +
            R"({"zip_file":{"url":"http://h/o.zip"}},)" + entry(R"("url":"http://h/b.zip","version":"1")", FILE_A)),
       {{"a.dat", "http://h/b.zip?v=1", "a.dat.1", std::nullopt, 10, 42, 0}}},
      {"query and encoded version",
       list(entry(R"("url":"http://h/a.zip?x=1","version":" 1.2 b ")", FILE_A)),
       {{"a.dat", "http://h/a.zip?x=1&v=1.2%20b", "a.dat.1.2 b", std::nullopt, 10, 42, 0}}},
      {"made-up version",
       list(entry(R"("url":"u","version":"  ")", R"("name":"f","size":1024,"crc32":" abcdef ","last_modified":42)")),
       {{"f", "u?v=00abcdef-1024-42", "f.00abcdef-1024-42", 0xABCDEFu, 1024, 42, 0}}},
      {"made-up version without crc",
       list(entry(R"("url":"u")", R"("name":"f","size":3,"crc32":"0x1f","last_modified":-5)")),
       {{"f", "u?v=00000000-3--5", "f.00000000-3--5", std::nullopt, 3, -5, 0}}},
      {"sanitised key and non-ascii",
       list(entry(R"("url":"u","version":"a:b|c")", R"("name":"d\\e*f?g\"h<i>j\u0001ş","size":1,"last_modified":2)")),
       {{"d\\e*f?g\"h<i>j\x01ş", "u?v=a%3Ab%7Cc", "d_e_f_g_h_i_j_ş.a_b_c", std::nullopt, 1, 2, 0}}},
      {"array forms and nulls",
       R"({"zip_files":[[["u",9,"v",null],["n",1,null,2]],[null,null]]})",
       {{"n", "u?v=v", "n.v", std::nullopt, 1, 2, 9}}},
      {"root as array",
       R"([[{"zip_file":["u",null,"1",["s",1,"m","p"]],"original_file":{"name":"n","size":1,"last_modified":2}}]])",
       {{"n", "u?v=1", "n.1", std::nullopt, 1, 2, 0}}},
      {"unknown members repeat freely",
       list(entry(R"("url":"u","extra":1,"extra":2,"version":"1")", R"("name":"n","size":1,"last_modified":2)")),
       {{"n", "u?v=1", "n.1", std::nullopt, 1, 2, 0}}},
      {"largest integers",
       list(entry(R"("url":"u","version":"1")",
                  R"("name":"n","size":9223372036854775807,"last_modified":-9223372036854775808)")),
       {{"n", "u?v=1", "n.1", std::nullopt, INT64_MAX, INT64_MIN, 0}}},
  };
  for (const auto& c : cases) {
    // The document belongs to the case and outlives the parsed root, so the conversion below can
    // run while the text still exists.
    auto root = read_file_list(c.document);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result. The assertion also ends the test before the dereference on the next
    // line.
    ASSERT_TRUE(root) << c.what << ": " << root.error();
    EXPECT_EQ(view(jobs_from_file_list(*root)), c.jobs) << c.what;
  }
}

// Pins the wording of type, range, length and duplicate errors. Unlike an entry that is merely
// incomplete, any of these faults rejects the whole document.
TEST(FileList, InvalidDocuments) {
  struct Case {
    std::string document;
    std::string message;  // the whole error text, position included
  };
  // The first case shows where a missing field is reported: the closing brace of the original_file
  // object is the 84th character, hence column 84, counted from 1. The array cases show that a
  // record written as an array must have the expected number of elements, and that null does not
  // shorten it.
  const std::vector<Case> cases = {
      {list(entry(R"("url":"u")", R"("name":"n","last_modified":2)")), "missing field `size` at line 1 column 84"},
      {list(entry(R"("url":"u")", R"("name":"n","size":1)")), "missing field `last_modified`"},
      {list(entry(R"("url":"u")", R"("name":"n","size":null,"last_modified":2)")), "invalid type: null, expected i64"},
      {list(entry(R"("url":"u","url":"v")", FILE_A)), "duplicate field `url`"},
      {R"({"zip_files":[],"zip_files":[]})", "duplicate field `zip_files`"},
      {list(entry(R"("url":"u","size":1.0)", FILE_A)), "invalid type: floating point `1.0`, expected i64"},
      {list(entry(R"("url":"u","size":1e3)", FILE_A)), "invalid type: floating point `1e3`, expected i64"},
      {list(entry(R"("url":"u","size":9223372036854775808)", FILE_A)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {list(entry(R"("url":5)", FILE_A)), "invalid type: integer `5`, expected a string"},
      {list(entry(R"("url":"u","delta":{"mode":3})", FILE_A)), "invalid type: integer `3`, expected a string"},
      {R"({"zip_files":{}})", "invalid type: map, expected a sequence"},
      {R"({"zip_files":[5]})", "invalid type: integer `5`, expected struct FileListItem"},
      {"[]", "invalid length 0, expected struct FileListRoot with 1 element"},
      {R"({"zip_files":[[null]]})", "invalid length 1, expected struct FileListItem with 2 elements"},
      {R"({"zip_files":[[["u",1,"v"],null]]})", "invalid length 3, expected struct ZipFileDto with 4 elements"},
      {R"({"zip_files":[[["u",1,"v",[]],null]]})", "invalid length 0, expected struct DeltaDto with 4 elements"},
      {R"({"zip_files":[[null,["n"]]]})", "invalid length 1, expected struct OriginalFileDto with 4 elements"},
      {"\"text\"", "invalid type: string \"text\", expected struct FileListRoot"},
  };
  for (const auto& c : cases) {
    auto root = read_file_list(c.document);
    ASSERT_FALSE(root) << c.document;
    // Only the start is compared, so a case may leave out the position; the next check makes sure
    // that one is given all the same.
    EXPECT_TRUE(root.error().starts_with(c.message)) << c.document << "\n  got: " << root.error();
    EXPECT_NE(root.error().find(" at line "), std::string::npos) << root.error();
  }
}

// The text and the byte form of one digest, two digits to a byte: "e3" is 0xe3, "b0" is 0xb0.
// Change both together, since tests compare parsed text with these bytes.
constexpr std::string_view SHA_LOWER = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::array<uint8_t, 32> SHA_BYTES = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                               0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                               0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// Adds the quotes but escapes nothing, so the text must not hold quotes, backslashes or control
// characters if the result is to be valid JSON.
std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Accepts upper and lower case digits and treats null or an absent member as no digest. Any other
// value is an error, unlike a bad crc32, which just leaves the checksum empty.
TEST(FileList, Sha256MemberIsReadStrictly) {
  std::string upper(SHA_LOWER);
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values other than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The value is raw JSON placed last in the object, so a case can also append a further member
  // after it, as the duplicate sha256 case does.
  const auto in_object = [](std::string_view value) {
    return R"({"zip_files":[{"zip_file":{"url":"u"},"original_file":{"name":"n","size":0,"last_modified":1,"sha256":)" +
           std::string(value) + "}}]}";
  };
  // The tail is either empty or starts with its own comma. An empty tail leaves a record of four
  // elements, which must still be accepted, so the digest is an optional fifth one.
  const auto in_array = [](std::string_view tail) {
    return R"({"zip_files":[[["u",null,null,null],["n",0,null,1)" + std::string(tail) + "]]]}";
  };
  struct Good {
    std::string document;
    std::optional<std::array<uint8_t, 32>> sha256;
  };
  const std::vector<Good> good = {
      {in_object(json_string(SHA_LOWER)), SHA_BYTES},
      {in_object(json_string(upper)), SHA_BYTES},
      {in_object("null"), std::nullopt},
      {in_array(""), std::nullopt},
      {in_array(",null"), std::nullopt},
      {in_array("," + json_string(SHA_LOWER)), SHA_BYTES},
  };
  for (const Good& c : good) {
    auto root = read_file_list(c.document);
    ASSERT_TRUE(root) << c.document << ": " << root.error();
    const auto jobs = jobs_from_file_list(*root);
    // Must hold before the first job is indexed; it also shows that a size of 0 does not cause an
    // entry to be dropped.
    ASSERT_EQ(jobs.size(), 1u) << c.document;
    EXPECT_EQ(jobs[0].sha256, c.sha256) << c.document;
  }

  // A digest that is there but not 64 hexadecimal digits fails the whole list, as a bad member does.
  struct Bad {
    std::string document;
    std::string message;
  };
  // One digit short of a full digest, and the base for the faulty values below.
  const std::string short_digest(SHA_LOWER.substr(0, 63));
  // A space before the 63 digits, or a "g" after them, brings the text to 64 characters, so these
  // cases fail on content and not on length. The others try 63, 65 and 0 characters, values of
  // another type, a repeated member and a sixth array element.
  const std::vector<Bad> bad = {
      {in_object(json_string(short_digest)),
       "invalid value: string " + json_string(short_digest) + ", expected 64 hexadecimal digits"},
      {in_object(json_string(std::string(SHA_LOWER) + "0")), "invalid value: string"},
      {in_object(json_string(" " + short_digest)), "invalid value: string"},
      {in_object(json_string(short_digest + "g")), "invalid value: string"},
      {in_object(json_string("")), "invalid value: string \"\", expected 64 hexadecimal digits"},
      {in_object("5"), "invalid type: integer `5`, expected 64 hexadecimal digits"},
      {in_object("[]"), "invalid type: sequence, expected 64 hexadecimal digits"},
      {in_object(json_string(SHA_LOWER) + R"(,"sha256":null)"), "duplicate field `sha256`"},
      {in_array("," + json_string("x")), "invalid value: string \"x\""},
      {in_array(",null,1"), "trailing characters"},
  };
  for (const Bad& c : bad) {
    auto root = read_file_list(c.document);
    ASSERT_FALSE(root) << c.document;
    EXPECT_TRUE(root.error().starts_with(c.message)) << c.document << "\n  got: " << root.error();
  }
  EXPECT_EQ(parse_sha256_hex(SHA_LOWER), SHA_BYTES);
  // Surrounding white space is not trimmed here, whereas parse_crc32_text does trim it.
  EXPECT_EQ(parse_sha256_hex(std::string(SHA_LOWER) + " "), std::nullopt);
}

// A listed digest and a complete delta descriptor reach the job in either record form, through the
// one-pass reading as through the two steps; an incomplete descriptor gives no delta.
TEST(FileList, DigestsAndDeltasReachTheJobsInEitherForm) {
  // The members stand in another order here than in the JSON array form, which goes sig_url,
  // data_offset, mode, pack_url. Swapping two of the strings would still compile, so keep the
  // orders apart.
  const DeltaSource delta{"cdc-v1", "http://h/d/a.idx", "http://h/d/a.pack", 16};
  const std::string digest = json_string(SHA_LOWER);
  // Four entries in turn: "a" is written as objects and "b" as arrays, both complete; "c" has a
  // null data_offset and "d" lacks pack_url. The last two still have to become jobs, only without
  // a delta.
  const std::string document =
      list(entry(R"("url":"u","delta":{"sig_url":"http://h/d/a.idx","data_offset":16,"mode":"cdc-v1",)"
                 R"("pack_url":"http://h/d/a.pack"})",
                 std::string(R"("name":"a","size":1,"last_modified":2,"sha256":)") + digest) +
           R"(,[["u",1,"v",["http://h/d/a.idx",16,"cdc-v1","http://h/d/a.pack"]],["b",1,null,2,)" + digest + "]]" +
           R"(,[["u",1,"v",["http://h/d/a.idx",null,"cdc-v1","http://h/d/a.pack"]],["c",1,null,2]])" + "," +
           entry(R"("url":"u","delta":{"sig_url":"x","data_offset":16,"mode":"cdc-v1"})",
                 R"("name":"d","size":1,"last_modified":2)"));
  auto root = read_file_list(document);
  ASSERT_TRUE(root) << root.error();
  auto streamed = read_file_list_jobs(document);
  ASSERT_TRUE(streamed) << streamed.error();
  // Runs the same checks over the result of the two steps and that of the one-pass reading, so
  // neither can drift from the other.
  for (const auto& jobs : {jobs_from_file_list(*root), *streamed}) {
    // An incomplete delta must not drop its entry, so all four jobs are expected; the count also
    // guards the indexing below.
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[0].sha256, SHA_BYTES);
    EXPECT_EQ(jobs[0].delta, delta);
    EXPECT_EQ(jobs[1].sha256, SHA_BYTES);
    EXPECT_EQ(jobs[1].delta, delta);
    EXPECT_EQ(jobs[2].sha256, std::nullopt);
    EXPECT_EQ(jobs[2].delta, std::nullopt);
    EXPECT_EQ(jobs[3].delta, std::nullopt);
  }
}

// Covers trailing text, a missing value, empty input and a document that ends too early; even the
// empty document has to report a position.
TEST(FileList, SyntaxErrorsSayWhere) {
  for (const std::string doc : {"{} x", "{\n  \"zip_files\": [,]\n}", "", "{\"zip_files\":[]"}) {
    auto root = read_file_list(doc);
    ASSERT_FALSE(root) << doc;
    EXPECT_NE(root.error().find(" at line "), std::string::npos) << root.error();
    EXPECT_NE(root.error().find(" column "), std::string::npos) << root.error();
  }
  // The stray comma stands after a newline, which shows that lines are counted and that the count
  // starts at 1.
  EXPECT_NE(read_file_list("{\n  \"zip_files\": [,]\n}").error().find("at line 2 column"), std::string::npos);
  // The brackets are balanced, so only their depth of 200 is at fault for the grammar, and the
  // message has to name the depth limit.
  EXPECT_NE(read_file_list(std::string(200, '[') + std::string(200, ']')).error().find("recursion limit"),
            std::string::npos);
}

// The reader is hand-written, so the grammar it accepts is pinned here: what JSON allows reads
// to the value it spells, everything else is refused with a position.
TEST(FileList, ReadsExactlyTheJsonGrammar) {
  // The name is given as a complete JSON literal with its quotes, so that cases can also write
  // unclosed or unquoted forms.
  const auto named = [](std::string_view name) {
    return list(
        entry(R"("url":"u","version":"1")", R"("name":)" + std::string(name) + R"(,"size":1,"last_modified":2)"));
  };
  const std::vector<std::pair<std::string, std::string>> names = {
      {R"("a\"\\\/\b\f\n\r\tz")", "a\"\\/\b\f\n\r\tz"},
      {R"("\u0041\u00e7\u20AC\ud83d\ude00")", "A\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"ş€😀\"", "ş€😀"},
      {R"("\u0000x")", std::string("\0x", 2)},
  };
  for (const auto& [written, value] : names) {
    auto root = read_file_list(named(written));
    ASSERT_TRUE(root) << written << ": " << root.error();
    ASSERT_EQ(root->zip_files.size(), 1u);
    EXPECT_EQ(root->zip_files[0].original_file->name, value) << written;
  }
  // Unknown members may hold any JSON value. Integers beyond 64 bits pass when they are skipped,
  // though the same number in a size member is an error, and 1e-400 may underflow, while 1e400 is
  // refused below.
  const std::vector<std::string> accepted = {
      R"({"zip_files":[],"x":[1,-0,0.5,-1.5e+3,1E-2,true,false,null,"",{},[[]],{"a":{"b":[]}}]})",
      R"({"x":18446744073709551616,"y":-9223372036854775809,"z":1e-400})",
  };
  for (const auto& doc : accepted) EXPECT_TRUE(read_file_list(doc)) << doc;

  // Many faults sit in the unknown member "x", which shows that skipped values are checked as
  // strictly as those that are used. The zero byte case has an explicit length of 8, one more than
  // the seven characters of the object, so that the byte is really part of the document.
  const std::vector<std::string> refused = {
      named("\"a\nb\""),              // a control character in a string
      named("\"\xC3\""),              // a cut UTF-8 sequence
      named("\"\xC0\xAF\""),          // an overlong form
      named("\"\xED\xA0\x80\""),      // a surrogate written as UTF-8
      named("\"\xF4\x90\x80\x80\""),  // above U+10FFFF
      named(R"("\ud800")"),           // a lead surrogate alone
      named(R"("\ud800\u0041")"),     // a lead surrogate before something else
      named(R"("\udc00")"),           // a trail surrogate alone
      named(R"("\u12G4")"),
      named(R"("\x")"),
      named(R"("\u12")"),
      named(R"("open)"),
      R"({"x":01})",
      R"({"x":-})",
      R"({"x":1.})",
      R"({"x":.5})",
      R"({"x":1e})",
      R"({"x":+1})",
      R"({"x":1e400})",  // beyond a double
      R"({"x":-2.5e3223372036854775807})",
      R"({"x":)" + std::string(400, '9') + "}",
      R"({"x":nul})",
      R"({"x":True})",
      R"({"x":[1,]})",
      R"({"x":[1 2]})",
      R"({"x":1,})",
      R"({"x" 1})",
      R"({x:1})",
      R"({1:1})",
      R"({"x":1}})",
      R"({"x":'a'})",
      std::string("{\"x\":1}\0", 8),
      std::string(64, '[') + std::string(64, ']'),                       // an array root of arrays
      R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}",  // too deep, even where skipped
      R"({"removed":)" + std::string(200, '[') + std::string(200, ']') + "}",
  };
  for (const auto& doc : refused) {
    auto root = read_file_list(doc);
    ASSERT_FALSE(root) << doc;
    EXPECT_NE(root.error().find(" at line "), std::string::npos) << root.error();
  }
}

// Plain stretches of a string are passed over several bytes at a time: an escape, a longer UTF-8
// sequence, a control character or the closing quote must count wherever it falls among them.
TEST(FileList, StringsReadAlikeWhereverTheirSpecialBytesFall) {
  // Here the quotes are added around the text, unlike the helper of the same name in the test
  // before, so callers pass only the inside of the string.
  const auto named = [](const std::string& written) {
    return list(entry(R"("url":"u","version":"1")", R"("name":")" + written + R"(","size":1,"last_modified":2)"));
  };
  // Pairs the written form with the value it reads to. The empty pair leaves a plain string, where
  // the closing quote is the byte to be found.
  const std::vector<std::pair<std::string, std::string>> specials = {
      {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\u00e7)", "ç"}, {"ç", "ç"}, {"€", "€"}, {"", ""}};
  // Lengths 0 to 17 put the special byte at every offset, counted from the start of the string, of
  // a block of up to 16 bytes, and just past its end.
  for (std::size_t before = 0; before <= 17; ++before) {
    // Zero puts the closing quote directly after the special bytes; 7 and 9 fall on either side of
    // an eight-byte step.
    for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9}}) {
      const std::string head(before, 'a');
      const std::string tail(after, 'b');
      for (const auto& [written, value] : specials) {
        auto root = read_file_list(named(head + written + tail));
        ASSERT_TRUE(root) << before << " " << written << ": " << root.error();
        EXPECT_EQ(root->zip_files[0].original_file->name, head + value + tail) << before << " " << written;
      }
      // Control characters, a byte that starts no UTF-8 sequence and a cut one.
      for (const char bad : {'\x01', '\x1f', '\n', '\xff', '\xc3'}) {
        // The byte 0xC3 opens a two-byte sequence, but a "b" or the closing quote follows, neither
        // of which can continue it.
        EXPECT_FALSE(read_file_list(named(head + std::string(1, bad) + tail)))
            << before << " " << static_cast<int>(static_cast<unsigned char>(bad));
      }
    }
  }
}

// The launcher reads its list in one pass; it must give what the two steps give.
TEST(FileList, OnePassReadingGivesTheSameJobs) {
  // The first document mixes both record forms with a dropped entry, the second adds a list of
  // removed files with an incomplete item, and the third repeats zip_files after a complete list,
  // so that both readings must fail alike.
  const std::vector<std::string> documents = {
      list(entry(R"("url":"http://h/a.zip?x=1","size":7,"version":" 1.2 b ")",
                 R"("name":"maps/a","size":10,"crc32":"DEADBEEF","last_modified":42)") +
           "," + entry(R"("url":"")", FILE_A) + "," + R"([["u",9,null,null],["n",1,"0000abcd",2]])"),
      R"({"removed":[{"path":"old","crc32":"01","size":3},{"path":"bad"}],"zip_files":[[["u",1,"v",null],["n",1,null,2]]]})",
      R"({"zip_files":[[null,["n",1,null,2]]],"zip_files":[]})",
  };
  // A long list is read in runs by several threads: dropped entries in every run, and a problem in
  // a late run, must still come out as from a reading in order.
  const auto long_list = [](std::size_t n, std::size_t bad_at, std::string_view bad) {
    // Entry bad_at is replaced by the given text; passing n itself matches no index and gives a
    // valid list. Of the others, those with i % 7 == 3 have an empty url and are dropped, and the
    // rest take the array form for even and the object form for odd indices.
    std::string entries;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) entries += ',';
      // The index makes each name unique, so a job that is lost, repeated or out of order shows up
      // in the comparison.
      const std::string name = "d" + std::to_string(i % 97) + "/f" + std::to_string(i);
      if (i == bad_at) {
        // Pasted without any check, so the text may hold two entries, an extra bracket or an
        // unclosed string.
        entries += bad;
      } else if (i % 7 == 3) {
        entries += entry(R"("url":"")", FILE_A);
      } else if (i % 2 == 0) {
        entries +=
            "[[\"http://h/" + name + ".zip\"," + std::to_string(i) + ",\"v\",null],[\"" + name + "\",1,\"0a\",2]]";
      } else {
        entries += entry(R"("url":"http://h/)" + name + R"(.zip","size":3)",
                         R"("name":")" + name + R"(","size":10,"crc32":"DEADBEEF","last_modified":42)");
      }
    }
    return list(entries);
  };
  // Only the first list is meant to be read in full; the others carry one fault each, placed
  // early, late, in the last entry or after the array.
  const std::vector<std::string> long_documents = {
      long_list(5000, 5000, ""),
      long_list(5000, 4321, R"([["u",1,"v",null],["n","size",null,2]])"),
      long_list(5000, 1024, R"({"zip_file":null,"zip_file":null})"),
      long_list(5000, 4999, R"([["u",1,"v",null],["n",1,null,2],3])"),
      long_list(3000, 3000, "") + ",",
      // Faults where one run meets the next, and strings holding what separates values.
      long_list(3000, 1024, R"([["u",1,"v",null],["n",1,null,2]] [["u",1,"v",null],["n",1,null,2]])"),
      long_list(3000, 1024, R"([["u",1,"v",null],["n",1,null,2]],,[["u",1,"v",null],["n",1,null,2]])"),
      long_list(3000, 1023, R"([["u",1,"v",null],["n",1,null,2]]])"),
      long_list(3000, 1023, R"([["u",1,"v",null],["n",1,null,2]] x)"),
      long_list(3000, 2048, R"([["u,]"[{",1,"v",null],["n],\",1,null,2]])"),
      long_list(3000, 2999, R"([["u",1,"v",null],["n,1,null,2]])"),
      long_list(3000, 2999, R"([["u",1,"v",null],["n",1,null,2]]])"),
      [&] {
        // Inserts " 1" before the final brace, so the fault lies between the end of the array and
        // the end of the root object, outside all the entries.
        std::string after_array = long_list(3000, 3000, "");
        after_array.insert(after_array.size() - 1, " 1");
        return after_array;
      }(),
  };
  // Guards the premise of these cases: if the generated entries were shortened, the lists might no
  // longer count as long, and the comparison would still pass.
  for (const auto& doc : long_documents) EXPECT_GT(doc.size(), 100'000u);
  ASSERT_TRUE(read_file_list_jobs(long_documents[0]));
  // Dropped indices are 3, 10, 17 and so on up to 4994, which makes 714 of the 5000 and leaves
  // 4286 jobs.
  EXPECT_EQ(read_file_list_jobs(long_documents[0])->size(), 5000u - 714u);
  std::vector<std::string> all = documents;
  all.insert(all.end(), long_documents.begin(), long_documents.end());
  // Entries too short to be records are read in order; the jobs are the same.
  std::string empties;
  // Each empty object lacks both records and is dropped. The trailing comma is completed by the
  // one real entry added next, whose empty version is replaced by a made-up one.
  for (int i = 0; i < 5000; ++i) empties += "{},";
  all.push_back(list(empties + R"([["u",0,"",null],["n",1,null,2]])"));
  for (const auto& doc : all) {
    auto root = read_file_list(doc);
    auto streamed = read_file_list_jobs(doc);
    // Both readings must succeed or fail together; the document is cut to 200 characters to keep
    // the failure output readable.
    ASSERT_EQ(bool(root), bool(streamed)) << doc.substr(0, 200);
    if (!root) {
      // The whole text is compared, position included, so an error found within a later part of a
      // list must still be located from the start of the document.
      EXPECT_EQ(root.error(), streamed.error());
      continue;
    }
    const auto jobs = jobs_from_file_list(*root);
    EXPECT_EQ(view(*streamed), view(jobs)) << doc.substr(0, 200);
    ASSERT_EQ(streamed->size(), jobs.size());
    // The view does not carry this field, so it is compared separately, after the sizes are known
    // to match.
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ((*streamed)[i].removed, jobs[i].removed);
  }
}

// Pins the small conversions on their own, at limits the document cases do not reach.
TEST(FileList, ConversionPieces) {
  EXPECT_EQ(parse_crc32_text("  ABCDEF01 "), 0xABCDEF01u);
  EXPECT_EQ(parse_crc32_text("abcdef01"), 0xABCDEF01u);
  // A leading plus sign is accepted, but a lone one is not, nor is the 0x prefix.
  EXPECT_EQ(parse_crc32_text("+1f"), 0x1Fu);
  EXPECT_EQ(parse_crc32_text("0x1f"), std::nullopt);
  // Nine digits spell 2 to the power of 32, one more than fits; the value is refused and not cut
  // down to its low bits.
  EXPECT_EQ(parse_crc32_text("100000000"), std::nullopt);
  EXPECT_EQ(parse_crc32_text(""), std::nullopt);
  EXPECT_EQ(parse_crc32_text("+"), std::nullopt);
  // Encoding works on bytes, so the two UTF-8 bytes of "ş" become two escapes, and the slash is
  // encoded as well.
  EXPECT_EQ(percent_encode("a-Z_0.~ /ş"), "a-Z_0.~%20%2F%C5%9F");
  EXPECT_EQ(sanitize_key_part("maps/area0.dat"), "maps_area0.dat");
}

// Checks the request itself: the path, the positive number in the _t query and the headers that
// ask caches not to answer.
TEST(FetchFileList, RequestsTheListWithApiHeaders) {
  TestServer server;
  server.expect("/api/client/v3/filelist", Reply::ok(list(entry(R"("url":"u","version":"1")", FILE_A))),
                [](const SeenRequest& r) {
                  EXPECT_EQ(r.method, "GET");
                  EXPECT_TRUE(r.target.starts_with("/api/client/v3/filelist?_t=")) << r.target;
                  // The first equals sign in the target belongs to _t, so the text after it is its
                  // value.
                  EXPECT_GT(std::stoll(r.target.substr(r.target.find('=') + 1)), 0);
                  EXPECT_EQ(r.header("User-Agent").value_or(""), api_identification(ApiIdentity::FileList));
                  EXPECT_EQ(r.header("Pragma").value_or(""), "no-cache");
                  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache, no-store, must-revalidate");
                  EXPECT_EQ(r.header("X-Platform").value_or(""), "macos");
                  EXPECT_EQ(r.header("X-Arch").value_or(""), "x64");
                });
  HttpClient client;
  // The two slashes added to the base address must not reach the request, since the expected
  // target starts with a single one.
  auto jobs = fetch_file_list(client, server.base_url() + "//");
  ASSERT_TRUE(jobs) << jobs.error().connection().summary;
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].key, "a.dat.1");
}

// Each case lists the replies in the order they are served and the outcome of the fetch. A bad
// status or an unreadable body is tried a second time, a time-out is not, and the last failure
// decides the error.
TEST(FetchFileList, Attempts) {
  const std::string good = list(entry(R"("url":"u","version":"1")", FILE_A));
  Reply stalled = Reply::ok(good);
  // Longer than the 1000 ms stall limit set below, so the client gives up before this reply goes
  // on. Keep the margin if either number changes.
  stalled.stall = std::chrono::milliseconds(1500);
  Reply bad_text = Reply::ok("{\"zip_files\":[\xff");  // invalid bytes become U+FFFD, still not JSON
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::optional<JobError> error;  // nothing: the list came
    bool error_starts_with = false;
  };
  // The status decides the kind of error: 404 twice is a file error, 503 twice a connection error.
  // The time-out case has a single reply because no second request may follow.
  const std::vector<Case> cases = {
      {"404 then the list", {Reply::status_only(404), Reply::ok(good)}, std::nullopt},
      {"404 twice", {Reply::status_only(404), Reply::status_only(404)}, JobError(FileError{"HTTP 404"})},
      {"503 twice",
       {Reply::status_only(503), Reply::status_only(503)},
       JobError(ConnectionError{"HTTP 503", "HttpRequestException(HttpStatus 503)", false})},
      {"timed out once", {stalled}, JobError(ConnectionError{"zaman aşımı", "TimeoutException", true})},
      {"invalid twice", {bad_text, bad_text}, JobError(FileError{"syntax error"}), true},
  };
  HttpClientSettings quick;  // a short stall limit stands in for the ten seconds of a real time-out
  quick.stall_timeout = std::chrono::milliseconds(1000);
  for (const auto& c : cases) {
    TestServer server;
    HttpClient client(quick);  // gone before the server, which then need not wait for its idle connection
    for (const auto& r : c.replies) server.expect("/api/client/v3/filelist", r);
    auto jobs = fetch_file_list(client, server.base_url());
    // Ties the number of requests to the number of replies, so both a missing retry and an extra
    // one fail the case.
    EXPECT_EQ(server.count("/api/client/v3/filelist"), c.replies.size()) << c.what;
    if (!c.error) {
      EXPECT_TRUE(jobs) << c.what;
      continue;
    }
    ASSERT_FALSE(jobs) << c.what;
    // Only the start of the parser's message is fixed here, which leaves the position out of the
    // comparison.
    if (c.error_starts_with) {
      ASSERT_TRUE(jobs.error().is_file()) << c.what;
      EXPECT_TRUE(jobs.error().file().message.starts_with(c.error->file().message)) << jobs.error().file().message;
    } else if (c.error->is_connection() && c.error->connection().timed_out) {
      ASSERT_TRUE(jobs.error().is_connection()) << c.what;
      EXPECT_EQ(jobs.error().connection().summary, "zaman aşımı");
      EXPECT_TRUE(jobs.error().connection().timed_out);
    } else {
      EXPECT_EQ(jobs.error(), *c.error) << c.what;
    }
  }
}

TEST(FetchFileList, LongerThanTenMebibytesIsAReadFailure) {
  TestServer server;
  // The padding is white space, which JSON allows after the root, so the content is valid and only
  // its length, 16 bytes over the limit, can make the fetch fail.
  const std::string huge = "{\"zip_files\":[]}" + std::string(FILE_LIST_MAX_BYTES, ' ');
  server.serve("/api/client/v3/filelist", [&](const SeenRequest&) { return Reply::ok(huge); });
  HttpClient client;
  auto jobs = fetch_file_list(client, server.base_url());
  ASSERT_FALSE(jobs);
  ASSERT_TRUE(jobs.error().is_connection());
  // The excess is reported as a failed read, hence a connection error, and not as a fault in the
  // document.
  EXPECT_EQ(jobs.error().connection().detail, "IOException(InvalidData)");
  // Two requests show that an oversized answer is tried again once, like a bad status.
  EXPECT_EQ(server.count("/api/client/v3/filelist"), 2u);
}

}  // namespace
}  // namespace launcher
