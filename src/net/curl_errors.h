#pragma once
// How libcurl's failures map onto the client's transport kinds and I/O errors. Private to net.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "net/http_client.h"

namespace launcher::net_detail {

struct CurlFailure {
  CURLcode code = CURLE_OK;
  long os_errno = 0;       // CURLINFO_OS_ERRNO
  std::string message;     // the error buffer, or curl_easy_strerror when that is empty
  bool resolved = false;   // the host name had been looked up (a primary address is known)
  bool connected = false;  // a connection had been established
};

// A failure before the answer arrived.
TransportError transport_error_from_curl(const CurlFailure& failure);
// A failure while the body was being read.
IoError body_error_from_curl(const CurlFailure& failure);

}  // namespace launcher::net_detail
