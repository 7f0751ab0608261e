/*
 * Resolves host names with a time limit and a way to cancel, which getaddrinfo itself lacks. The
 * blocking call runs on its own thread while the request waits on a condition variable for an
 * answer, an abort or the deadline. Both sides hold the shared state through a shared_ptr, so a
 * request can leave early and the late answer is stored where nobody reads it.
 */
#include "net/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/thread.h"

namespace launcher::net_detail {

namespace {

// getaddrinfo may use a fair amount of stack (NSS modules); the default thread size is plenty.
constexpr std::size_t LOOKUP_STACK_SIZE = 0;
// How often a waiting request looks at abort_requested.
constexpr std::chrono::milliseconds ABORT_POLL{50};

// What the lookup thread and the waiting request share; the thread may outlive the request.
struct PendingLookup {
  // Guards `answer`, which stays empty until the lookup thread has finished, with success or
  // failure.
  std::mutex mutex;
  std::condition_variable done_signal;
  std::optional<Result<std::vector<std::string>, IoError>> answer;
};

}  // namespace

// Parsing and printing again gives one canonical spelling, so equal addresses compare equal as
// strings: "[0:0:0:0:0:0:0:1]" becomes "::1". A host name gives nullopt.
std::optional<std::string> numeric_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  char buffer[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return ::inet_ntop(AF_INET, &v4, buffer, sizeof buffer) ? std::optional<std::string>(buffer) : std::nullopt;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return ::inet_ntop(AF_INET6, &v6, buffer, sizeof buffer) ? std::optional<std::string>(buffer) : std::nullopt;
  }
  return std::nullopt;
}

Result<std::vector<std::string>, IoError> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves the reason in errno; the other codes have their own texts.
    if (rc == EAI_SYSTEM && errno != 0) return unexpected(IoError::from_os_code(errno));
    return unexpected(IoError{IoKind::Other, std::nullopt, ::gai_strerror(rc)});
  }
  std::vector<std::string> addresses;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(a->ai_family, raw, buffer, sizeof buffer) == nullptr) continue;
    // Duplicates are dropped while the resolver's order of preference is kept.
    if (std::find(addresses.begin(), addresses.end(), buffer) == addresses.end()) addresses.emplace_back(buffer);
  }
  ::freeaddrinfo(list);
  return addresses;
}

// The resolver may still be running after this returns, so whatever it captures must outlive the
// call. An empty resolver means system_resolve, and an empty abort_requested means the wait ends
// only by answer or deadline.
Lookup look_up(const HostResolver& resolver, const std::string& host, std::chrono::milliseconds limit,
               const std::function<bool()>& abort_requested) {
  auto pending = std::make_shared<PendingLookup>();
  HostResolver resolve = resolver ? resolver : HostResolver(&system_resolve);
  // The handle is dropped at the end of this function: a lookup still running then is left to
  // finish on its own and only touches `pending`.
  platform::ThreadHandle thread =
      platform::spawn("host-lookup", LOOKUP_STACK_SIZE, [pending, resolve = std::move(resolve), host] {
        Result<std::vector<std::string>, IoError> answer = std::vector<std::string>{};
        // An exception leaving the thread would end the process, so it is turned into an ordinary
        // lookup error.
        try {
          answer = resolve(host);
        } catch (const std::exception& e) {
          answer = unexpected(IoError{IoKind::Other, std::nullopt, e.what()});
        }
        std::lock_guard lock(pending->mutex);
        pending->answer = std::move(answer);
        pending->done_signal.notify_all();
      });
  Lookup lookup;
  if (!thread.started()) {
    lookup.error = IoError{IoKind::OutOfMemory, std::nullopt, "could not start the host-name lookup"};
    return lookup;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(pending->mutex);
  // The answer is tested first, so one that is already there wins over an abort or a passed
  // deadline. This also covers an answer stored before the wait began, and spurious wake-ups.
  while (!pending->answer) {
    // Called with the mutex held, so a slow callback delays the lookup thread in storing its
    // answer.
    if (abort_requested && abort_requested()) {
      lookup.end = LookupEnd::Cancelled;
      return lookup;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      lookup.end = LookupEnd::TimedOut;
      return lookup;
    }
    // With a 120 ms limit and an abort callback the waits end at about 50, 100 and 120 ms; without
    // the callback there is one wait up to the deadline.
    pending->done_signal.wait_until(lock, abort_requested ? std::min(deadline, now + ABORT_POLL) : deadline);
  }
  auto& answer = *pending->answer;
  if (!answer) {
    lookup.error = answer.error();
    return lookup;
  }
  // Resolver output is not taken as it stands: entries that are not numeric addresses are skipped,
  // and spellings that normalise to the same address are merged.
  for (const std::string& address : *answer) {
    auto numeric = numeric_address(address);
    if (numeric && std::find(lookup.addresses.begin(), lookup.addresses.end(), *numeric) == lookup.addresses.end()) {
      lookup.addresses.push_back(std::move(*numeric));
    }
  }
  // Covers both an empty answer and one whose entries were all skipped, so Answered guarantees at
  // least one address.
  if (lookup.addresses.empty()) {
    lookup.error = IoError{IoKind::NotFound, std::nullopt, "no address for this host name"};
    return lookup;
  }
  lookup.end = LookupEnd::Answered;
  return lookup;
}

}  // namespace launcher::net_detail
