#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "common/text.h"
#include "net/curl_errors.h"
#include "net/host_lookup.h"

namespace launcher {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl adds "Accept: */*" on its own; the launcher's requests carry only the headers asked for.
Slist header_list(const HeaderList& headers) {
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  for (const auto& [name, value] : headers) {
    // "Name:" would remove the header; "Name;" sends it with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
  return Slist(list);
}

// What one transfer collects while libcurl runs it.
struct Transfer {
  const HttpRequest* request = nullptr;
  const BodySink* sink = nullptr;
  CURL* handle = nullptr;
  int status = 0;
  HeaderList headers;
  bool headers_complete = false;
  bool response_delivered = false;  // on_response ran (or would have: the status is below 400)
  bool status_error = false;        // the final status is 400 or above
  bool stopped = false;             // a callback or abort_requested ended the transfer

  // The stall limit. The clock runs only while a request is out on an established connection
  // (connecting is bounded by the connect limit) and restarts whenever a header or body byte arrives.
  std::chrono::milliseconds stall_timeout{0};
  bool stall_armed = false;
  std::chrono::steady_clock::time_point last_data{};
  curl_off_t last_received = 0;
  bool stalled = false;  // nothing arrived for stall_timeout; reported as libcurl's time-out
};

void note_data(Transfer& t) { t.last_data = std::chrono::steady_clock::now(); }

// The status and headers in hand belong to the final answer (not to a redirect being followed).
bool is_final_answer(const Transfer& t) {
  if (!t.headers_complete) return false;
  return !(t.status >= 300 && t.status < 400 && find_header(t.headers, "Location"));
}

// Called once the final answer's headers are in; false ends the transfer.
bool deliver_response(Transfer& t) {
  if (t.response_delivered || t.status_error) return !t.status_error;
  if (t.status >= 400) {
    t.status_error = true;
    return false;
  }
  t.response_delivered = true;
  if (t.sink->on_response && !t.sink->on_response(HttpResponse{t.status, t.headers})) {
    t.stopped = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  note_data(t);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (the first, or the next after a redirect or an interim answer).
    t.headers.clear();
    t.headers_complete = false;
    const auto space = line.find(' ');
    t.status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t.status = t.status * 10 + (line[i] - '0');
      }
    }
  } else if (line.empty()) {
    t.headers_complete = t.status >= 200;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.headers_complete && !is_final_answer(t)) return n;  // the body of a redirect that is about to be followed
  if (!deliver_response(t)) return 0;
  if (t.request->abort_requested && t.request->abort_requested()) {
    t.stopped = true;
    return 0;
  }
  if (n > 0 && t.sink->on_chunk && !t.sink->on_chunk(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->abort_requested && t.request->abort_requested()) {
    t.stopped = true;
    return 1;
  }
  if (received != t.last_received) {
    t.last_received = received;
    note_data(t);
  }
  // libcurl's own low-speed check averages over several seconds and fires seconds late; this one
  // ends the transfer after exactly stall_timeout without a byte (give or take one progress call).
  if (t.stall_armed && std::chrono::steady_clock::now() - t.last_data >= t.stall_timeout) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// A new connection is being opened (also for a redirect): until the request goes out on it,
// the connect limit is in charge.
int on_socket_options(void* user, curl_socket_t, curlsocktype) {
  static_cast<Transfer*>(user)->stall_armed = false;
  return CURL_SOCKOPT_OK;
}

// Connected (or reused), the request is about to be sent: from now on silence counts as a stall.
int on_request_ready(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.stall_armed = true;
  note_data(t);
  return CURL_PREREQFUNC_OK;
}

HttpError no_handle_error() {
  return HttpError{TransportError{TransportKind::Io, "could not create a transfer handle",
                                  IoError{IoKind::OutOfMemory, std::nullopt, "out of memory"}}};
}

// What this one request sets on a pooled handle; the handle's own settings stay as they are.
void set_up_request(Transfer& t, curl_slist* headers, char* error_buffer) {
  CURL* handle = t.handle;
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
}

// A stall is told apart from other time-outs as libcurl's low-speed check would have been. It is
// only armed once connected, so it is never a lookup or connect time-out.
net_detail::CurlFailure stall_failure(const Transfer& t) {
  net_detail::CurlFailure failure;
  failure.code = CURLE_OPERATION_TIMEDOUT;
  failure.resolved = true;
  failure.connected = true;
  failure.message = "Operation too slow. Less than 1 bytes/sec transferred the last " +
                    std::to_string(std::max<long long>(1, (t.stall_timeout.count() + 999) / 1000)) + " seconds";
  return failure;
}

// Runs the transfer and reads from the handle what classifying a failure needs (code CURLE_OK
// when it went through).
net_detail::CurlFailure perform(Transfer& t, const char* error_buffer) {
  const CURLcode code = curl_easy_perform(t.handle);
  if (t.stalled) return stall_failure(t);
  net_detail::CurlFailure failure;
  failure.code = code;
  if (code == CURLE_OK) return failure;
  curl_easy_getinfo(t.handle, CURLINFO_OS_ERRNO, &failure.os_errno);
  char* ip = nullptr;
  curl_easy_getinfo(t.handle, CURLINFO_PRIMARY_IP, &ip);
  failure.resolved = ip != nullptr && *ip != '\0';
  curl_off_t connect_time = 0;
  curl_easy_getinfo(t.handle, CURLINFO_CONNECT_TIME_T, &connect_time);
  failure.connected = connect_time > 0;
  failure.message = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  return failure;
}

// The handle outlives the request; nothing of it (headers, error buffer) may stay attached.
void detach_request(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
}

HttpError cancelled_error() {
  return HttpError{TransportError{TransportKind::Io, "the request was cancelled",
                                  IoError{IoKind::Interrupted, std::nullopt, "cancelled"}}};
}

// The parts of an http(s) URL a lookup needs; nothing for a URL libcurl will refuse on its own
// (libcurl then looks the host up itself, within the connect limit). International names come
// in their ASCII form, as libcurl connects to them.
struct UrlTarget {
  std::string scheme;
  std::string host;  // lower case; IPv6 literals in brackets
  std::string port;  // the scheme's default when the URL has none
};

std::optional<UrlTarget> url_target(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<UrlTarget> target;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      // Host names are looked up (and handed to libcurl, whose cache is keyed in lower case) as
      // DNS treats them: without regard to case.
      target = UrlTarget{ascii_lower(scheme), ascii_lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return target;
}

// The CURLOPT_RESOLVE line that hands libcurl the looked-up addresses: "host:port:a,[b]".
std::string resolve_entry(const UrlTarget& target, const std::vector<std::string>& addresses) {
  std::string entry = target.host + ":" + target.port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const bool v6 = addresses[i].find(':') != std::string::npos;
    entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

// Told apart from a connect time-out by the text "DNS", as the resolver's own time-out.
TransportError lookup_timed_out(std::chrono::milliseconds waited) {
  return TransportError{TransportKind::Dns,
                        "Resolving timed out after " + std::to_string(waited.count()) + " milliseconds",
                        IoError::timed_out("DNS")};
}

TransportError lookup_failed(const std::string& host, IoError cause) {
  return TransportError{TransportKind::Dns, "Could not resolve host: " + host, std::move(cause)};
}

net_detail::CurlFailure too_many_redirects(long max_redirects) {
  net_detail::CurlFailure failure;
  failure.code = CURLE_TOO_MANY_REDIRECTS;
  failure.resolved = true;
  failure.connected = true;
  failure.message = "Maximum (" + std::to_string(max_redirects) + ") redirects followed";
  return failure;
}

// The request's result from what the transfer collected: an answer with its body's end, a status
// error, or a transport failure.
Result<StreamResult, HttpError> outcome(Transfer& t, const net_detail::CurlFailure& failure) {
  // An answer whose body never came (empty, or broken off before the first byte) still counts.
  if (!t.response_delivered && !t.status_error && is_final_answer(t) && !t.stopped) deliver_response(t);
  if (t.status_error) return unexpected(HttpError{HttpStatusError{t.status, std::move(t.headers)}});

  if (t.response_delivered) {
    StreamResult result;
    result.response = HttpResponse{t.status, std::move(t.headers)};
    if (t.stopped) {
      result.end = BodyEnd::Stopped;
    } else if (failure.code != CURLE_OK) {
      result.end = BodyEnd::Failed;
      result.read_error = net_detail::body_error_from_curl(failure);
    }
    return result;
  }
  if (t.stopped) return unexpected(cancelled_error());
  if (failure.code == CURLE_OK) {
    // A transfer that ended without a usable answer (for example an interim answer only).
    return unexpected(HttpError{TransportError{TransportKind::BadStatus, "no final answer", std::nullopt}});
  }
  return unexpected(HttpError{net_detail::transport_error_from_curl(failure)});
}

}  // namespace

struct HttpClient::Impl {
  HttpClientSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;  // easy handles between requests; each keeps its own connection warm

  // Answers are kept for a minute, as libcurl's own cache kept them, so a warm connection is not
  // held up by a fresh lookup for every package. Redirects choose the hosts, so the cache is small.
  struct CachedLookup {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr auto LOOKUP_CACHE_LIFETIME = std::chrono::seconds(60);
  static constexpr std::size_t LOOKUP_CACHE_HOSTS = 64;
  std::mutex lookups_mutex;
  std::map<std::string, CachedLookup> lookups;

  net_detail::Lookup cached_look_up(const std::string& host, std::chrono::milliseconds bound,
                                    const std::function<bool()>& abort_requested) {
    {
      std::lock_guard lock(lookups_mutex);
      const auto it = lookups.find(host);
      if (it != lookups.end() && std::chrono::steady_clock::now() - it->second.at < LOOKUP_CACHE_LIFETIME) {
        return net_detail::Lookup{net_detail::LookupEnd::Answered, it->second.addresses, std::nullopt};
      }
    }
    net_detail::Lookup lookup = net_detail::look_up(settings.resolver, host, bound, abort_requested);
    if (lookup.end == net_detail::LookupEnd::Answered) {
      std::lock_guard lock(lookups_mutex);
      if (lookups.size() >= LOOKUP_CACHE_HOSTS) lookups.clear();
      lookups[host] = CachedLookup{lookup.addresses, std::chrono::steady_clock::now()};
    }
    return lookup;
  }

  explicit Impl(HttpClientSettings s) : settings(s) {
    global_init_once();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }

  ~Impl() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  CURL* take_handle() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return nullptr;
    curl_easy_setopt(handle, CURLOPT_SHARE, share);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    // Redirects are followed by run(), so that every host gets its own bounded lookup.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Bounds only the connect: every host name arrives already looked up (CURLOPT_RESOLVE).
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, settings.max_idle_connections);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 64L * 1024L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    // The stall limit is on_progress's, not CURLOPT_LOW_SPEED_*: that one would also fail a
    // trickle of under a byte a second that never goes quiet for the limit.
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &on_socket_options);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_request_ready);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    return handle;
  }

  // Runs the request and the redirects it is sent on. Each hop looks up its host here, within
  // lookup_timeout (and what is left of the request's own limit), and hands the addresses to
  // libcurl, so that the connect limit covers the connect alone.
  Result<StreamResult, HttpError> run(Transfer& t, char* error_buffer) {
    const HttpRequest& request = *t.request;
    const auto started = std::chrono::steady_clock::now();
    const auto time_left = [&]() -> std::optional<std::chrono::milliseconds> {
      if (!request.time_limit) return std::nullopt;
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // 0 would mean "no limit" to libcurl.
      return std::max(std::chrono::milliseconds(1), *request.time_limit - spent);
    };
    const char* first_protocols = settings.https_only ? "https" : "http,https";
    // An https request is never redirected to plain http, where anyone on the way could answer.
    const char* redirect_protocols =
        settings.https_only || request.url.starts_with("https://") ? "https" : "http,https";
    std::string url = request.url;
    for (long redirects = 0;; ++redirects) {
      const char* protocols = redirects == 0 ? first_protocols : redirect_protocols;
      Slist resolve;
      bool resolved = false;
      const std::optional<UrlTarget> target = url_target(url);
      const bool allowed =
          target && (target->scheme == "https" || (target->scheme == "http" && std::string_view(protocols) != "https"));
      if (allowed && net_detail::numeric_address(target->host)) {
        resolved = true;
      } else if (allowed) {
        const std::chrono::milliseconds bound =
            std::min(settings.lookup_timeout, time_left().value_or(settings.lookup_timeout));
        const net_detail::Lookup lookup = cached_look_up(target->host, bound, request.abort_requested);
        switch (lookup.end) {
          case net_detail::LookupEnd::Cancelled:
            t.stopped = true;
            return unexpected(cancelled_error());
          case net_detail::LookupEnd::TimedOut:
            return unexpected(HttpError{lookup_timed_out(bound)});
          case net_detail::LookupEnd::Failed:
            return unexpected(HttpError{lookup_failed(target->host, lookup.error.value_or(IoError{}))});
          case net_detail::LookupEnd::Answered:
            resolve = Slist(curl_slist_append(nullptr, resolve_entry(*target, lookup.addresses).c_str()));
            resolved = resolve != nullptr;
            break;
        }
      }
      const std::optional<std::chrono::milliseconds> limit = time_left();
      curl_easy_setopt(t.handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(t.handle, CURLOPT_PROTOCOLS_STR, protocols);
      curl_easy_setopt(t.handle, CURLOPT_RESOLVE, resolve.get());
      curl_easy_setopt(t.handle, CURLOPT_TIMEOUT_MS, limit ? static_cast<long>(limit->count()) : 0L);
      error_buffer[0] = '\0';
      net_detail::CurlFailure failure = perform(t, error_buffer);
      curl_easy_setopt(t.handle, CURLOPT_RESOLVE, nullptr);
      failure.resolved = failure.resolved || resolved;
      // A failure after a redirect: the client had been connected (the first hop answered).
      failure.connected = failure.connected || redirects > 0;
      char* next = nullptr;
      if (failure.code == CURLE_OK && !t.stopped && !t.status_error && t.headers_complete && !is_final_answer(t) &&
          curl_easy_getinfo(t.handle, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr && *next != '\0') {
        if (settings.max_redirects >= 0 && redirects >= settings.max_redirects) {
          return outcome(t, too_many_redirects(settings.max_redirects));
        }
        url = next;
        t.status = 0;
        t.headers.clear();
        t.headers_complete = false;
        continue;
      }
      return outcome(t, failure);
    }
  }

  void give_back(CURL* handle) {
    std::lock_guard lock(idle_mutex);
    idle.push_back(handle);
  }
};

HttpClient::HttpClient() : HttpClient(HttpClientSettings{}) {}
HttpClient::HttpClient(HttpClientSettings settings) : impl_(std::make_unique<Impl>(settings)) {}
HttpClient::~HttpClient() = default;

const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

Result<StreamResult, HttpError> HttpClient::get(const HttpRequest& request, const BodySink& sink) {
  CURL* handle = impl_->take_handle();
  if (handle == nullptr) return unexpected(no_handle_error());
  Transfer t;
  t.request = &request;
  t.sink = &sink;
  t.handle = handle;
  t.stall_timeout = impl_->settings.stall_timeout;
  note_data(t);
  Slist headers = header_list(request.headers);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  set_up_request(t, headers.get(), error_buffer.data());
  auto result = impl_->run(t, error_buffer.data());
  detach_request(handle);
  impl_->give_back(handle);
  return result;
}

Result<FetchedBody, FetchFailure> HttpClient::fetch_body(const HttpRequest& request, std::size_t max_bytes,
                                                         BodyLimit limit) {
  std::string bytes;
  bool too_long = false;
  bool cut = false;
  BodySink sink;
  // A body with its length announced is held in one piece from the start: grown by appending, a
  // list of megabytes would be copied and its fresh pages touched again at every growth. The
  // room is never more than the limit, whatever the server announces.
  sink.on_response = [&](const HttpResponse& response) {
    if (const auto length = response.header("Content-Length")) {
      std::size_t announced = 0;
      const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (error == std::errc{} && end == length->data() + length->size()) bytes.reserve(std::min(announced, max_bytes));
    }
    return true;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    const std::size_t room = max_bytes - bytes.size();
    if (chunk.size() <= room) {
      bytes.append(chunk);
      return true;
    }
    if (limit == BodyLimit::KeepFirstPart) {
      bytes.append(chunk.substr(0, room));
      cut = true;
    } else {
      too_long = true;
    }
    return false;
  };
  auto result = get(request, sink);
  if (!result) return unexpected(FetchFailure(std::move(result).error()));
  StreamResult& stream = *result;
  if (too_long) {
    return unexpected(FetchFailure(IoError{IoKind::InvalidData, std::nullopt,
                                           "response body longer than " + std::to_string(max_bytes) + " bytes"}));
  }
  if (stream.end == BodyEnd::Failed) return unexpected(FetchFailure(*stream.read_error));
  if (stream.end == BodyEnd::Stopped && !cut) {
    return unexpected(FetchFailure(IoError{IoKind::Interrupted, std::nullopt, "cancelled"}));
  }
  return FetchedBody{std::move(stream.response), std::move(bytes)};
}

}  // namespace launcher
