#include "updater/file_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "common/text.h"
#include "net/api_headers.h"
#include "net/error_classification.h"
#include "updater/json_tree.h"
#include "updater/removals.h"

namespace launcher {

namespace {

using updater_detail::JsonMember;
using updater_detail::JsonNode;
using Kind = JsonNode::Kind;

constexpr std::string_view FILE_LIST_PATH = "/api/client/v3/filelist";
constexpr std::chrono::milliseconds SECOND_ATTEMPT_PAUSE{500};

// Thrown inside the reader only; read_file_list turns it into its error text.
struct ReadError {
  std::string problem;
  std::size_t offset;
};

// How a value that has the wrong type is named in the error text.
std::string unexpected_text(const JsonNode& n) {
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Kind::Integer:
      return fmt::format("integer `{}`", n.integer);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_);
    case Kind::Float:
      return fmt::format("floating point `{}`", n.text);
    case Kind::String:
      return fmt::format("string \"{}\"", n.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

[[noreturn]] void invalid_type(const JsonNode& n, std::string_view expected) {
  throw ReadError{fmt::format("invalid type: {}, expected {}", unexpected_text(n), expected), n.end};
}

int64_t read_integer(const JsonNode& n) {
  if (n.kind == Kind::Integer) return n.integer;
  if (n.kind == Kind::Unsigned) {
    if (n.unsigned_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw ReadError{fmt::format("invalid value: integer `{}`, expected i64", n.unsigned_), n.end};
    }
    return static_cast<int64_t>(n.unsigned_);
  }
  invalid_type(n, "i64");
}

std::string read_string(const JsonNode& n) {
  if (n.kind != Kind::String) invalid_type(n, "a string");
  return n.text;
}

template <class T, class Read>
std::optional<T> read_optional(const JsonNode& n, Read read) {
  if (n.kind == Kind::Null) return std::nullopt;
  return read(n);
}

// Reads a record from an object (its listed members by name, others skipped) or from an array
// of its members' values in order. `fields` are the member names in order; `assign(i, node)`
// stores member i; `required` are indexes that must be present in the object form. An array may
// stop after `array_min` elements (all of them when 0): members added later trail the old ones.
template <class Assign>
void read_record(const JsonNode& n, std::string_view record, const std::vector<std::string_view>& fields,
                 const std::vector<std::size_t>& required, Assign assign, std::size_t array_min = 0) {
  const std::string expected = fmt::format("struct {}", record);
  if (n.kind == Kind::Array) {
    const std::size_t least = array_min == 0 ? fields.size() : array_min;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n.items.size()) {
        if (i >= least) break;
        throw ReadError{fmt::format("invalid length {}, expected {} with {} element{}", n.items.size(), expected, least,
                                    least == 1 ? "" : "s"),
                        n.end};
      }
      assign(i, n.items[i]);
    }
    if (n.items.size() > fields.size()) throw ReadError{"trailing characters", n.items[fields.size()].end};
    return;
  }
  if (n.kind != Kind::Object) invalid_type(n, expected);
  std::vector<bool> seen(fields.size(), false);
  for (const JsonMember& member : n.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (member.key != fields[i]) continue;
      if (seen[i]) throw ReadError{fmt::format("duplicate field `{}`", fields[i]), member.key_end};
      seen[i] = true;
      assign(i, member.value);
    }
  }
  for (std::size_t i : required) {
    if (!seen[i]) throw ReadError{fmt::format("missing field `{}`", fields[i]), n.end};
  }
}

DeltaDto read_delta(const JsonNode& n) {
  DeltaDto d;
  read_record(n, "DeltaDto", {"sig_url", "data_offset", "mode", "pack_url"}, {}, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
        d.sig_url = read_optional<std::string>(v, read_string);
        break;
      case 1:
        d.data_offset = read_optional<int64_t>(v, read_integer);
        break;
      case 2:
        d.mode = read_optional<std::string>(v, read_string);
        break;
      default:
        d.pack_url = read_optional<std::string>(v, read_string);
        break;
    }
  });
  return d;
}

ZipFileDto read_zip_file(const JsonNode& n) {
  ZipFileDto z;
  read_record(n, "ZipFileDto", {"url", "size", "version", "delta"}, {}, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
        z.url = read_optional<std::string>(v, read_string);
        break;
      case 1:
        z.size = read_optional<int64_t>(v, read_integer);
        break;
      case 2:
        z.version = read_optional<std::string>(v, read_string);
        break;
      default:
        z.delta = read_optional<DeltaDto>(v, read_delta);
        break;
    }
  });
  return z;
}

constexpr std::string_view SHA256_EXPECTED = "64 hexadecimal digits";

// A digest that is there but malformed fails the whole list: skipping it would install the file
// unchecked.
std::array<uint8_t, 32> read_sha256(const JsonNode& n) {
  if (n.kind != Kind::String) invalid_type(n, SHA256_EXPECTED);
  auto digest = parse_sha256_hex(n.text);
  if (!digest)
    throw ReadError{fmt::format("invalid value: {}, expected {}", unexpected_text(n), SHA256_EXPECTED), n.end};
  return *digest;
}

OriginalFileDto read_original_file(const JsonNode& n) {
  OriginalFileDto o;
  read_record(
      n, "OriginalFileDto", {"name", "size", "crc32", "last_modified", "sha256"}, {1, 3},
      [&](std::size_t i, const JsonNode& v) {
        switch (i) {
          case 0:
            o.name = read_optional<std::string>(v, read_string);
            break;
          case 1:
            o.size = read_integer(v);
            break;
          case 2:
            o.crc32 = read_optional<std::string>(v, read_string);
            break;
          case 3:
            o.last_modified = read_integer(v);
            break;
          default:
            o.sha256 = read_optional<std::array<uint8_t, 32>>(v, read_sha256);
            break;
        }
      },
      4);
  return o;
}

FileListItem read_item(const JsonNode& n) {
  FileListItem item;
  read_record(n, "FileListItem", {"zip_file", "original_file"}, {}, [&](std::size_t i, const JsonNode& v) {
    if (i == 0) {
      item.zip_file = read_optional<ZipFileDto>(v, read_zip_file);
    } else {
      item.original_file = read_optional<OriginalFileDto>(v, read_original_file);
    }
  });
  return item;
}

std::vector<FileListItem> read_items(const JsonNode& n) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::Array) invalid_type(n, "a sequence");
  std::vector<FileListItem> items;
  items.reserve(n.items.size());
  for (const JsonNode& item : n.items) items.push_back(read_item(item));
  return items;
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
  auto tree = updater_detail::read_json_tree(text);
  if (!tree) return unexpected(std::move(tree).error());
  try {
    FileListRoot root;
    read_record(*tree, "FileListRoot", {"zip_files"}, {},
                [&](std::size_t, const JsonNode& v) { root.zip_files = read_items(v); });
    root.removed = read_removed_files(*tree);
    return root;
  } catch (const ReadError& e) {
    return unexpected(e.problem + updater_detail::position_text(text, e.offset));
  }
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

std::vector<DownloadJob> jobs_from_file_list(const FileListRoot& root) {
  std::vector<DownloadJob> jobs;
  for (const FileListItem& item : root.zip_files) {
    if (!item.zip_file || !item.original_file || !item.original_file->name) continue;
    const ZipFileDto& zip = *item.zip_file;
    const OriginalFileDto& file = *item.original_file;
    if (!zip.url || zip.url->empty()) continue;

    DownloadJob job;
    job.crc32 = file.crc32 ? parse_crc32_text(*file.crc32) : std::nullopt;
    job.sha256 = file.sha256;
    std::string version = zip.version ? std::string(trim(*zip.version)) : std::string();
    if (version.empty()) version = fmt::format("{:08x}-{}-{}", job.crc32.value_or(0), file.size, file.last_modified);
    const bool has_query = zip.url->find('?') != std::string::npos;
    job.url = *zip.url + (has_query ? "&" : "?") + "v=" + percent_encode(version);
    job.key = sanitize_key_part(*file.name) + "." + sanitize_key_part(version);
    job.version = version;
    job.name = *file.name;
    job.file_size = file.size;
    job.last_modified = file.last_modified;
    job.package_size = std::max<int64_t>(zip.size.value_or(0), 0);  // a negative size is no size
    job.listed_package_size = job.package_size;
    if (const auto& d = zip.delta; d && d->sig_url && d->pack_url && d->mode && d->data_offset) {
      job.delta = DeltaSource{*d->mode, *d->sig_url, *d->pack_url, *d->data_offset};
    }
    jobs.push_back(std::move(job));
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
  auto root = read_file_list(utf8_lossy(bytes));
  if (!root) return unexpected(JobError(FileError{std::move(root).error()}));
  return jobs_from_file_list(*root);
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
