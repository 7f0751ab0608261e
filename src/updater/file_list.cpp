#include "updater/file_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/text.h"
#include "net/api_headers.h"
#include "net/error_classification.h"
#include "platform/thread.h"
#include "updater/json_tree.h"
#include "updater/removals.h"

namespace launcher {

namespace {

using updater_detail::JsonNumber;
using updater_detail::JsonReader;
using updater_detail::JsonReadError;
using updater_detail::JsonToken;

constexpr std::string_view FILE_LIST_PATH = "/api/client/v3/filelist";
constexpr std::chrono::milliseconds SECOND_ATTEMPT_PAUSE{500};

// A record's members in their order, which is also the order of the values in its array form.
// The array form must hold the first `array_length` of them; any after those may be left out.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  std::size_t array_length;
  uint32_t required;  // bit i: member i must be present in the object form
};

constexpr std::array<std::string_view, 1> ROOT_FIELDS = {"zip_files"};
constexpr std::array<std::string_view, 2> ITEM_FIELDS = {"zip_file", "original_file"};
constexpr std::array<std::string_view, 4> ZIP_FILE_FIELDS = {"url", "size", "version", "delta"};
constexpr std::array<std::string_view, 4> DELTA_FIELDS = {"sig_url", "data_offset", "mode", "pack_url"};
// "sha256" came later: the array form may leave it out.
constexpr std::array<std::string_view, 5> ORIGINAL_FILE_FIELDS = {"name", "size", "crc32", "last_modified", "sha256"};

constexpr RecordShape ROOT{"FileListRoot", ROOT_FIELDS, 1, 0};
constexpr RecordShape ITEM{"FileListItem", ITEM_FIELDS, 2, 0};
constexpr RecordShape ZIP_FILE{"ZipFileDto", ZIP_FILE_FIELDS, 4, 0};
constexpr RecordShape DELTA{"DeltaDto", DELTA_FIELDS, 4, 0};
constexpr RecordShape ORIGINAL_FILE{"OriginalFileDto", ORIGINAL_FILE_FIELDS, 4, 1u << 1 | 1u << 3};

// Consumes the value at the cursor and fails, naming it, at its end.
[[noreturn]] void invalid_type(JsonReader& r, std::string_view expected) {
  std::string what;
  switch (r.peek()) {
    case JsonToken::Null:
      r.read_null();
      what = "null";
      break;
    case JsonToken::Bool:
      what = fmt::format("boolean `{}`", r.read_bool() ? "true" : "false");
      break;
    case JsonToken::Number: {
      const JsonNumber n = r.read_number();
      if (n.kind == JsonNumber::Kind::Float) {
        what = fmt::format("floating point `{}`", n.written);
      } else if (n.kind == JsonNumber::Kind::Integer) {
        what = fmt::format("integer `{}`", n.integer);
      } else {
        what = fmt::format("integer `{}`", n.unsigned_);
      }
      break;
    }
    case JsonToken::String:
      what = fmt::format("string \"{}\"", r.read_string());
      break;
    case JsonToken::Array:
      r.skip_value();
      what = "sequence";
      break;
    case JsonToken::Object:
      r.skip_value();
      what = "map";
      break;
  }
  r.fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

int64_t read_integer(JsonReader& r) {
  if (r.peek() != JsonToken::Number) invalid_type(r, "i64");
  const JsonNumber n = r.read_number();
  switch (n.kind) {
    case JsonNumber::Kind::Integer:
      return n.integer;
    case JsonNumber::Kind::Unsigned:
      if (n.unsigned_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        r.fail(fmt::format("invalid value: integer `{}`, expected i64", n.unsigned_));
      }
      return static_cast<int64_t>(n.unsigned_);
    case JsonNumber::Kind::Float:
      break;
  }
  r.fail(fmt::format("invalid type: floating point `{}`, expected i64", n.written));
}

std::string read_string(JsonReader& r) {
  if (r.peek() != JsonToken::String) invalid_type(r, "a string");
  return r.read_string();
}

template <class Read>
auto read_optional(JsonReader& r, Read read) -> std::optional<decltype(read(r))> {
  if (r.peek() == JsonToken::Null) {
    r.read_null();
    return std::nullopt;
  }
  return read(r);
}

// Reads a record from an object (its listed members by name, others skipped or handed to
// `other(key, reader)` when it returns true) or from an array of its members' values in order.
// `assign(i, reader)` reads member i.
template <class Assign, class Other>
void read_record(JsonReader& r, const RecordShape& shape, Assign assign, Other other) {
  const JsonToken token = r.peek();
  if (token == JsonToken::Array) {
    r.begin_array();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (!r.next_item()) {
        if (i >= shape.array_length) return;
        r.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", i, shape.name, shape.array_length,
                           shape.array_length == 1 ? "" : "s"));
      }
      assign(i, r);
    }
    if (r.next_item()) {
      r.skip_value();
      r.fail("trailing characters");
    }
    return;
  }
  if (token != JsonToken::Object) invalid_type(r, fmt::format("struct {}", shape.name));
  r.begin_object();
  uint32_t seen = 0;
  std::string scratch;
  std::string_view key;
  while (r.next_member(key, scratch)) {
    std::size_t i = 0;
    while (i < shape.fields.size() && shape.fields[i] != key) ++i;
    if (i == shape.fields.size()) {
      if (!other(key, r)) r.skip_value();
      continue;
    }
    if (seen & (1u << i)) throw JsonReadError{fmt::format("duplicate field `{}`", shape.fields[i]), r.key_end()};
    seen |= 1u << i;
    assign(i, r);
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if ((shape.required & (1u << i)) != 0 && (seen & (1u << i)) == 0) {
      r.fail(fmt::format("missing field `{}`", shape.fields[i]));
    }
  }
}

template <class Assign>
void read_record(JsonReader& r, const RecordShape& shape, Assign assign) {
  read_record(r, shape, assign, [](std::string_view, JsonReader&) { return false; });
}

DeltaDto read_delta(JsonReader& r) {
  DeltaDto d;
  read_record(r, DELTA, [&](std::size_t i, JsonReader& v) {
    switch (i) {
      case 0:
        d.sig_url = read_optional(v, read_string);
        break;
      case 1:
        d.data_offset = read_optional(v, read_integer);
        break;
      case 2:
        d.mode = read_optional(v, read_string);
        break;
      default:
        d.pack_url = read_optional(v, read_string);
        break;
    }
  });
  return d;
}

ZipFileDto read_zip_file(JsonReader& r) {
  ZipFileDto z;
  read_record(r, ZIP_FILE, [&](std::size_t i, JsonReader& v) {
    switch (i) {
      case 0:
        z.url = read_optional(v, read_string);
        break;
      case 1:
        z.size = read_optional(v, read_integer);
        break;
      case 2:
        z.version = read_optional(v, read_string);
        break;
      default:
        z.delta = read_optional(v, read_delta);
        break;
    }
  });
  return z;
}

constexpr std::string_view SHA256_EXPECTED = "64 hexadecimal digits";

// A digest that is there but malformed fails the whole list: skipping it would install the file
// unchecked.
std::array<uint8_t, 32> read_sha256(JsonReader& r) {
  if (r.peek() != JsonToken::String) invalid_type(r, SHA256_EXPECTED);
  const std::string text = r.read_string();
  auto digest = parse_sha256_hex(text);
  if (!digest) r.fail(fmt::format("invalid value: string \"{}\", expected {}", text, SHA256_EXPECTED));
  return *digest;
}

OriginalFileDto read_original_file(JsonReader& r) {
  OriginalFileDto o;
  read_record(r, ORIGINAL_FILE, [&](std::size_t i, JsonReader& v) {
    switch (i) {
      case 0:
        o.name = read_optional(v, read_string);
        break;
      case 1:
        o.size = read_integer(v);
        break;
      case 2:
        o.crc32 = read_optional(v, read_string);
        break;
      case 3:
        o.last_modified = read_integer(v);
        break;
      default:
        o.sha256 = read_optional(v, read_sha256);
        break;
    }
  });
  return o;
}

FileListItem read_item(JsonReader& r) {
  FileListItem item;
  read_record(r, ITEM, [&](std::size_t i, JsonReader& v) {
    if (i == 0) {
      item.zip_file = read_optional(v, read_zip_file);
    } else {
      item.original_file = read_optional(v, read_original_file);
    }
  });
  return item;
}

// How many values the array at the cursor holds, read ahead without consuming it; nothing when the
// array is malformed (the reading proper then says where).
std::optional<std::size_t> count_items(const JsonReader& r) {
  JsonReader ahead = r;
  std::size_t count = 0;
  try {
    ahead.begin_array();
    while (ahead.next_item()) {
      ahead.skip_value();
      ++count;
    }
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
  return count;
}

// Several threads read a long list's entries, each a run of them, into their places among the
// jobs; a short list is not worth the threads.
constexpr std::size_t READ_THREADS_MAX = 8;
constexpr std::size_t READ_CHUNK = 1024;
constexpr std::size_t READ_STACK_SIZE = 256 * 1024;
// About the shortest entry that makes a job, with its comma: [["u",0,"",null],["",0,null,0]],
constexpr std::size_t MIN_ENTRY_BYTES = 32;

// Where the array whose first byte is at `start` ends (just after its closing bracket), how many
// values it holds and where each run of READ_CHUNK values begins (just after the comma before
// it), found by following only strings and brackets; nothing for an array that does not close.
// Only a guide for the runs: the readers of the runs check every byte of the array, and any
// disagreement has it read again in order.
struct ArrayOutline {
  std::size_t end = 0;
  std::size_t count = 0;
  std::vector<std::size_t> run_starts;
};

bool quote_or_backslash_in_eight(const char* at) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, at, sizeof w);
  const auto zero_in = [&](uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  return (zero_in(w ^ (ONES * '"')) | zero_in(w ^ (ONES * '\\'))) != 0;
}

std::optional<ArrayOutline> outline_array(std::string_view text, std::size_t start) {
  std::size_t at = start;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  ArrayOutline outline;
  ++at;
  bool any = false;  // a byte of a value seen at the top level
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    switch (c) {
      case '"': {
        // To the closing quote: an escaped character, the quote included, is passed over.
        ++at;
        for (;;) {
          while (at + 8 <= text.size() && !quote_or_backslash_in_eight(text.data() + at)) at += 8;
          while (at < text.size() && text[at] != '"' && text[at] != '\\') ++at;
          if (at >= text.size()) return std::nullopt;
          if (text[at] == '"') break;
          at += 2;
        }
        any = true;
        break;
      }
      case '[':
      case '{':
        ++depth;
        any = true;
        break;
      case ']':
      case '}':
        if (depth == 0) {
          outline.end = at + 1;
          if (any || outline.count > 0) ++outline.count;
          return outline;
        }
        --depth;
        break;
      case ',':
        if (depth == 0) {
          ++outline.count;
          if (outline.count % READ_CHUNK == 0) outline.run_starts.push_back(at + 1);
        }
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        any = true;
        break;
    }
    ++at;
  }
  return std::nullopt;
}

// Reads the entries of the array at the cursor into jobs (those job_from_item keeps, in order) and
// leaves the cursor after it. The array is first outlined, which counts its values and marks where
// each run begins; each run's reader then checks its values and that they end where the next run
// begins (the last: at the array's end). Any problem found by a thread has the array read again in
// order, so the error is the one a reading from the start meets first.
void read_jobs(JsonReader& v, std::vector<DownloadJob>& jobs) {
  const std::optional<ArrayOutline> outline = outline_array(v.text(), v.offset());
  std::vector<JsonReader> runs;  // each just before the first value of its run
  std::size_t count = 0;
  if (outline && outline->count > 0) {
    JsonReader first = v;
    try {
      first.begin_array();
      if (first.next_item()) {
        count = outline->count;
        runs.push_back(first);
        for (const std::size_t start : outline->run_starts) runs.push_back(first.moved_to(start));
      }
    } catch (const JsonReadError&) {
      runs.clear();  // malformed: the reading in order below says where
      count = 0;
    }
  }
  // The entries one after another on this thread, from the array's start.
  const auto read_in_order = [&] {
    v.begin_array();
    while (v.next_item()) {
      if (auto job = job_from_item(read_item(v))) jobs.push_back(std::move(*job));
    }
  };
  // Every entry gets its place before it is read, also one that makes no job. Entries shorter on
  // average than any real record are read in order instead: a hostile list of empty entries would
  // otherwise reserve far more room than any list of real records.
  const bool dense = count > 0 && (outline->end - v.offset()) / count < MIN_ENTRY_BYTES;
  const std::size_t threads =
      dense ? 1
            : std::min({runs.size(), READ_THREADS_MAX,
                        static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  if (threads < 2) {
    // The outline's count of a dense array is no measure of its records: nothing is reserved then.
    if (!dense) jobs.reserve(jobs.size() + count);
    read_in_order();
    return;
  }

  const std::size_t first = jobs.size();
  jobs.resize(first + count);
  std::vector<uint8_t> kept(count, 0);
  std::vector<uint8_t> run_done(runs.size(), 0);
  std::optional<JsonReader> after;  // the last run's reader, past the array
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto read_run = [&](std::size_t run) {
    try {
      JsonReader r = runs[run];
      const std::size_t end = std::min(count, (run + 1) * READ_CHUNK);
      for (std::size_t i = run * READ_CHUNK; i < end; ++i) {
        if (i > run * READ_CHUNK && !r.next_item()) r.fail("entries ended early");
        if (auto job = job_from_item(read_item(r))) {
          jobs[first + i] = std::move(*job);
          kept[i] = 1;
        }
      }
      // The run ends where the next begins, or the array where the outline said.
      const bool more = r.next_item();
      if (run + 1 < runs.size()) {
        if (!more || r.offset() != runs[run + 1].offset()) r.fail("runs do not meet");
      } else {
        if (more || r.offset() != outline->end) r.fail("entries did not end");
        after = std::move(r);
      }
      run_done[run] = 1;
    } catch (...) {
      failed.store(true);
    }
  };
  const auto work = [&] {
    for (;;) {
      const std::size_t run = next.fetch_add(1);
      if (run >= runs.size() || failed.load()) return;
      read_run(run);
    }
  };
  std::vector<platform::ThreadHandle> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.push_back(platform::spawn("list-read", READ_STACK_SIZE, work));
  work();
  for (auto& helper : helpers) helper.join();
  // A helper that did not start or ended early leaves its runs to this thread.
  for (std::size_t run = 0; run < runs.size() && !failed.load(); ++run) {
    if (run_done[run] == 0) read_run(run);
  }
  if (failed.load()) {
    jobs.resize(first);
    jobs.reserve(first + count);
    read_in_order();
    return;
  }
  // Entries without a job leave holes; the rest close up in order.
  std::size_t out = first;
  for (std::size_t i = 0; i < count; ++i) {
    if (kept[i] == 0) continue;
    if (out != first + i) jobs[out] = std::move(jobs[first + i]);
    ++out;
  }
  jobs.resize(out);
  v = std::move(*after);
}

// The whole document; `read_items` reads the entries' array at the cursor. The error text carries
// the line and column.
template <class ReadItems>
Result<std::vector<RemovedFile>, std::string> read_document(std::string_view text, ReadItems read_items) {
  JsonReader r(text);
  std::vector<RemovedFile> removed;
  try {
    read_record(
        r, ROOT,
        [&](std::size_t, JsonReader& v) {
          if (v.peek() == JsonToken::Null) {
            v.read_null();
            return;
          }
          if (v.peek() != JsonToken::Array) invalid_type(v, "a sequence");
          read_items(v);
        },
        [&](std::string_view key, JsonReader& v) {
          if (key != REMOVED_FILES_MEMBER) return false;
          read_removed_files(v, removed);
          return true;
        });
    r.finish();
  } catch (const JsonReadError& e) {
    return unexpected(e.problem + updater_detail::position_text(text, e.offset));
  }
  return removed;
}

bool is_key_separator(unsigned char c) {
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return c < 0x20;
  }
}

// One request and the reading of its answer.
Result<std::vector<DownloadJob>, JobError> fetch_once(HttpClient& client, std::string_view base_url) {
  auto bytes = fetch_file_list_bytes_once(client, base_url);
  if (!bytes) return unexpected(std::move(bytes).error());
  return file_list_jobs(*bytes);
}

}  // namespace

Result<FileListRoot, std::string> read_file_list(std::string_view text) {
  FileListRoot root;
  auto removed = read_document(text, [&](JsonReader& v) {
    if (auto count = count_items(v)) root.zip_files.reserve(root.zip_files.size() + *count);
    v.begin_array();
    while (v.next_item()) root.zip_files.push_back(read_item(v));
  });
  if (!removed) return unexpected(std::move(removed).error());
  root.removed = std::move(*removed);
  return root;
}

Result<std::vector<DownloadJob>, std::string> read_file_list_jobs(std::string_view text) {
  std::vector<DownloadJob> jobs;
  // The jobs are counted before they are read: a list that doubled its way to tens of thousands of
  // jobs would hold up to three times their room at its last growth.
  auto removed = read_document(text, [&](JsonReader& v) { read_jobs(v, jobs); });
  if (!removed) return unexpected(std::move(removed).error());
  jobs.reserve(jobs.size() + removed->size());
  for (const RemovedFile& r : *removed) jobs.push_back(removal_job(r));
  return jobs;
}

std::optional<uint32_t> parse_crc32_text(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<std::array<uint8_t, 32>> parse_sha256_hex(std::string_view text) {
  std::array<uint8_t, 32> digest{};
  if (text.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) return std::nullopt;
    digest[i / 2] = static_cast<uint8_t>(digest[i / 2] << 4 | nibble);
  }
  return digest;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string sanitize_key_part(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (is_key_separator(static_cast<unsigned char>(ch))) ch = '_';
  }
  return out;
}

namespace {

std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t length = 0;
  for (const std::string_view part : parts) length += part.size();
  std::string out;
  out.reserve(length);
  for (const std::string_view part : parts) out.append(part);
  return out;
}

}  // namespace

std::optional<DownloadJob> job_from_item(const FileListItem& item) {
  if (!item.zip_file || !item.original_file || !item.original_file->name) return std::nullopt;
  const ZipFileDto& zip = *item.zip_file;
  const OriginalFileDto& file = *item.original_file;
  if (!zip.url || zip.url->empty()) return std::nullopt;

  DownloadJob job;
  job.crc32 = file.crc32 ? parse_crc32_text(*file.crc32) : std::nullopt;
  job.sha256 = file.sha256;
  std::string version = zip.version ? std::string(trim(*zip.version)) : std::string();
  if (version.empty()) version = fmt::format("{:08x}-{}-{}", job.crc32.value_or(0), file.size, file.last_modified);
  // Each job keeps these for the whole run: made at their exact length, since text grown by
  // appending keeps up to twice the room it needs, tens of thousands of times over.
  const bool has_query = zip.url->find('?') != std::string::npos;
  const std::string encoded = percent_encode(version);
  job.url = joined({*zip.url, has_query ? "&v=" : "?v=", encoded});
  job.key = joined({*file.name, ".", version});
  const std::size_t dot = file.name->size();
  for (std::size_t i = 0; i < job.key.size(); ++i) {
    if (i != dot && is_key_separator(static_cast<unsigned char>(job.key[i]))) job.key[i] = '_';
  }
  job.version = std::move(version);
  job.name = *file.name;
  job.file_size = file.size;
  job.last_modified = file.last_modified;
  job.package_size = std::max<int64_t>(zip.size.value_or(0), 0);  // a negative size is no size
  job.listed_package_size = job.package_size;
  if (const auto& d = zip.delta; d && d->sig_url && d->pack_url && d->mode && d->data_offset) {
    job.delta = DeltaSource{*d->mode, *d->sig_url, *d->pack_url, *d->data_offset};
  }
  return job;
}

std::vector<DownloadJob> jobs_from_file_list(const FileListRoot& root) {
  std::vector<DownloadJob> jobs;
  for (const FileListItem& item : root.zip_files) {
    if (auto job = job_from_item(item)) jobs.push_back(std::move(*job));
  }
  for (const RemovedFile& removed : root.removed) jobs.push_back(removal_job(removed));
  return jobs;
}

Result<std::string, JobError> fetch_file_list_bytes_once(HttpClient& client, std::string_view base_url) {
  HttpRequest request;
  request.url = cache_busting_url(base_url, FILE_LIST_PATH);
  request.headers = api_headers(ApiIdentity::FileList);
  request.time_limit = API_TIME_LIMIT;
  auto body = client.fetch_body(request, FILE_LIST_MAX_BYTES);
  if (!body) return unexpected(classify_fetch_failure(body.error()));
  return std::move(body->bytes);
}

Result<std::vector<DownloadJob>, JobError> file_list_jobs(std::string_view bytes) {
  // A list is almost always valid UTF-8 already; it is then read where it lies.
  std::string repaired;
  if (!is_valid_utf8(bytes)) {
    repaired = utf8_lossy(bytes);
    bytes = repaired;
  }
  auto jobs = read_file_list_jobs(bytes);
  if (!jobs) return unexpected(JobError(FileError{std::move(jobs).error()}));
  return std::move(*jobs);
}

Result<std::vector<DownloadJob>, JobError> fetch_file_list(HttpClient& client, std::string_view base_url) {
  auto first = fetch_once(client, base_url);
  if (first) return first;
  const JobError& error = first.error();
  if (error.is_connection() && error.connection().timed_out) return first;
  std::this_thread::sleep_for(SECOND_ATTEMPT_PAUSE);
  return fetch_once(client, base_url);
}

}  // namespace launcher
