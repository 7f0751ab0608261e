#pragma once
// The session HTTP client: one per update session, shared by every thread that talks to the
// update server. Requests are GETs with headers in the order given; bodies are streamed to the
// caller chunk by chunk and never held whole unless the caller asks for a small one.
//
// Settings: host-name lookups bounded at 10 s, then 10 s to connect, a transfer that receives
// nothing for 10 s fails, no overall limit unless the request sets one, at most 5 redirects, idle
// connections kept and reused across threads (at most 10), TLS verified, no proxy from the
// environment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace launcher {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header with that name (ASCII case-insensitive).
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// The client's names for the kinds of transport failure; they reach telemetry as written.
enum class TransportKind {
  InvalidUrl,
  UnknownScheme,
  Dns,
  InsecureRequestHttpsOnly,
  ConnectionFailed,
  TooManyRedirects,
  BadStatus,
  BadHeader,
  Io,
  InvalidProxyUrl,
  ProxyConnect,
  ProxyUnauthorized,
};
std::string_view transport_kind_name(TransportKind kind);

// Kinds of I/O error, named as telemetry reports them ("IOException(UnexpectedEof)").
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};
std::string_view io_kind_name(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::optional<int> os_code;  // the operating system's error number, when there is one
  std::string text;            // e.g. "Connection refused (os error 111)", or "DNS"

  // An error from an OS error number: its kind, and strerror's text with " (os error N)".
  static IoError from_os_code(int code);
  static IoError timed_out(std::string text = "timed out");
  bool operator==(const IoError&) const = default;
};

// The transfer failed before an answer arrived (or the answer was malformed).
struct TransportError {
  TransportKind kind = TransportKind::Io;
  std::string message;        // the client's own text; may be empty
  std::optional<IoError> io;  // the I/O error behind it, when there is one

  std::string text() const;  // "{kind}: {message}", with the I/O text when there is one
};

// The server answered with a status of 400 or above. The headers are kept because some callers
// need them (a 416 names the complete length in "Content-Range").
struct HttpStatusError {
  int status = 0;
  HeaderList headers;
};

struct HttpError {
  std::variant<HttpStatusError, TransportError> value;

  bool is_status() const { return std::holds_alternative<HttpStatusError>(value); }
  const HttpStatusError& status_error() const { return std::get<HttpStatusError>(value); }
  const TransportError& transport() const { return std::get<TransportError>(value); }
  int status() const { return is_status() ? status_error().status : 0; }
  // For messages such as "indirme: {}": "HTTP 404", or the transport failure's text.
  std::string text() const;
};

struct HttpRequest {
  std::string url;
  HeaderList headers;  // sent in this order
  // Limit for the whole request: connecting, sending and the complete answer.
  std::optional<std::chrono::milliseconds> time_limit;
  // Polled while the transfer runs, also when no data arrives; true ends it early.
  std::function<bool()> abort_requested;
};

// The final answer (after redirects) with a status below 400.
struct HttpResponse {
  int status = 0;
  HeaderList headers;  // in the order received

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// What a streamed GET calls, in this order: on_response once, before any body byte, then
// on_chunk for every piece of the body. Returning false from either stops reading.
struct BodySink {
  std::function<bool(const HttpResponse&)> on_response;  // may be empty
  std::function<bool(std::string_view)> on_chunk;        // may be empty (body discarded)
};

enum class BodyEnd {
  Complete,  // the whole body arrived
  Stopped,   // a callback or abort_requested ended it
  Failed,    // reading broke off; see read_error
};

struct StreamResult {
  HttpResponse response;
  BodyEnd end = BodyEnd::Complete;
  std::optional<IoError> read_error;  // set when end == Failed
};

// A whole small body.
struct FetchedBody {
  HttpResponse response;
  std::string bytes;
};

// A whole-body fetch fails either in the call (HttpError) or while reading the body (IoError).
using FetchFailure = std::variant<HttpError, IoError>;

enum class BodyLimit {
  LongerFails,    // a body longer than the cap is a read error (InvalidData)
  KeepFirstPart,  // the first max_bytes bytes are kept and the rest is not read
};

// Looks up a host name: its addresses as numeric texts ("192.0.2.1", "2001:db8::1"), or why there
// are none. Runs on a thread of its own, which is left behind when it does not answer in time, so
// it must not refer to anything that may be gone by then.
using HostResolver = std::function<Result<std::vector<std::string>, IoError>(const std::string& host)>;

struct HttpClientSettings {
  // Every request (and every redirect) first looks up its host, bounded by lookup_timeout; the
  // connect limit then counts from the lookup's answer. Literal addresses need no lookup.
  std::chrono::milliseconds lookup_timeout{10'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_timeout{10'000};  // no byte for this long fails the transfer
  long max_redirects = 5;
  long max_idle_connections = 10;
  // Every request and redirect must be https (for a tenant served over https).
  bool https_only = false;
  HostResolver resolver;  // empty: the operating system's resolver
};

class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientSettings& settings() const;

  // Sends a GET and streams the answer's body into the sink. A status of 400 or above is an
  // HttpStatusError (its body is not read); a failure before the answer is a TransportError.
  // A failure while the body is read is reported in the StreamResult, not as an error.
  // Safe to call from many threads at once.
  Result<StreamResult, HttpError> get(const HttpRequest& request, const BodySink& sink);

  // A GET whose whole body is returned, at most max_bytes of it.
  Result<FetchedBody, FetchFailure> fetch_body(const HttpRequest& request, std::size_t max_bytes,
                                               BodyLimit limit = BodyLimit::LongerFails);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace launcher
