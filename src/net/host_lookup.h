#pragma once
// Host-name lookups with their own time limit, ahead of libcurl's connect. Private to net.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace launcher::net_detail {

enum class LookupEnd {
  Answered,   // addresses holds at least one numeric address
  Failed,     // the resolver reported error
  TimedOut,   // no answer within the limit; the lookup finishes on its own thread
  Cancelled,  // abort_requested said so while waiting
};

struct Lookup {
  LookupEnd end = LookupEnd::Failed;
  std::vector<std::string> addresses;  // numeric, without brackets ("127.0.0.1", "::1")
  std::optional<IoError> error;        // set when end == Failed
};

// Runs the resolver (the system's when empty) on a thread of its own and waits for it at most
// `limit`, polling abort_requested (may be empty) meanwhile. What the resolver returns is checked:
// only well-formed numeric addresses are kept.
Lookup look_up(const HostResolver& resolver, const std::string& host, std::chrono::milliseconds limit,
               const std::function<bool()>& abort_requested);

// getaddrinfo, all address families, duplicates dropped.
Result<std::vector<std::string>, IoError> system_resolve(const std::string& host);

// The numeric form of an IPv4 or IPv6 literal (brackets allowed), or nothing for a host name.
std::optional<std::string> numeric_address(std::string_view host);

}  // namespace launcher::net_detail
