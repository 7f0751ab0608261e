#include "net/curl_errors.h"

#include <array>

namespace launcher::net_detail {

namespace {

struct CurlCodeRow {
  CURLcode code;
  TransportKind kind;
  // The I/O kind behind the failure when the code itself says it (used when the OS gave no code).
  std::optional<IoKind> io;
};

// Everything not listed is an I/O transport failure of kind Other.
constexpr std::array CURL_CODE_TABLE{
    CurlCodeRow{CURLE_UNSUPPORTED_PROTOCOL, TransportKind::UnknownScheme, std::nullopt},
    CurlCodeRow{CURLE_URL_MALFORMAT, TransportKind::InvalidUrl, std::nullopt},
    CurlCodeRow{CURLE_COULDNT_RESOLVE_HOST, TransportKind::Dns, IoKind::Other},
    CurlCodeRow{CURLE_COULDNT_RESOLVE_PROXY, TransportKind::ProxyConnect, std::nullopt},
    CurlCodeRow{CURLE_COULDNT_CONNECT, TransportKind::ConnectionFailed, IoKind::ConnectionRefused},
    CurlCodeRow{CURLE_SSL_CONNECT_ERROR, TransportKind::ConnectionFailed, std::nullopt},
    CurlCodeRow{CURLE_PEER_FAILED_VERIFICATION, TransportKind::ConnectionFailed, std::nullopt},
    CurlCodeRow{CURLE_SSL_CACERT_BADFILE, TransportKind::ConnectionFailed, std::nullopt},
    CurlCodeRow{CURLE_SSL_CERTPROBLEM, TransportKind::ConnectionFailed, std::nullopt},
    CurlCodeRow{CURLE_SSL_CIPHER, TransportKind::ConnectionFailed, std::nullopt},
    CurlCodeRow{CURLE_SSL_ENGINE_INITFAILED, TransportKind::ConnectionFailed, std::nullopt},
    CurlCodeRow{CURLE_SSL_ISSUER_ERROR, TransportKind::ConnectionFailed, std::nullopt},
    CurlCodeRow{CURLE_SSL_PINNEDPUBKEYNOTMATCH, TransportKind::ConnectionFailed, std::nullopt},
    CurlCodeRow{CURLE_SSL_INVALIDCERTSTATUS, TransportKind::ConnectionFailed, std::nullopt},
    CurlCodeRow{CURLE_TOO_MANY_REDIRECTS, TransportKind::TooManyRedirects, std::nullopt},
    CurlCodeRow{CURLE_WEIRD_SERVER_REPLY, TransportKind::BadStatus, std::nullopt},
    CurlCodeRow{CURLE_HTTP2, TransportKind::BadStatus, std::nullopt},
    CurlCodeRow{CURLE_HTTP3, TransportKind::BadStatus, std::nullopt},
    CurlCodeRow{CURLE_PROXY, TransportKind::ProxyConnect, std::nullopt},
    CurlCodeRow{CURLE_OPERATION_TIMEDOUT, TransportKind::Io, IoKind::TimedOut},
    CurlCodeRow{CURLE_GOT_NOTHING, TransportKind::Io, IoKind::UnexpectedEof},
    CurlCodeRow{CURLE_PARTIAL_FILE, TransportKind::Io, IoKind::UnexpectedEof},
    CurlCodeRow{CURLE_RECV_ERROR, TransportKind::Io, IoKind::ConnectionReset},
    CurlCodeRow{CURLE_SEND_ERROR, TransportKind::Io, IoKind::BrokenPipe},
    CurlCodeRow{CURLE_HTTP2_STREAM, TransportKind::Io, IoKind::ConnectionReset},
    CurlCodeRow{CURLE_BAD_CONTENT_ENCODING, TransportKind::Io, IoKind::InvalidData},
    CurlCodeRow{CURLE_ABORTED_BY_CALLBACK, TransportKind::Io, IoKind::Interrupted},
    CurlCodeRow{CURLE_WRITE_ERROR, TransportKind::Io, IoKind::Interrupted},
    CurlCodeRow{CURLE_OUT_OF_MEMORY, TransportKind::Io, IoKind::OutOfMemory},
};

const CurlCodeRow* find_row(CURLcode code) {
  for (const auto& row : CURL_CODE_TABLE) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The I/O error behind a failure: the OS error when libcurl kept one, else the kind the code implies.
std::optional<IoError> io_cause(const CurlFailure& f, const CurlCodeRow* row) {
  if (f.code == CURLE_OPERATION_TIMEDOUT) return IoError::timed_out();
  // libcurl keeps the OS error only for socket failures; elsewhere the value can be stale.
  const bool socket_failure =
      f.code == CURLE_COULDNT_CONNECT || f.code == CURLE_RECV_ERROR || f.code == CURLE_SEND_ERROR;
  if (socket_failure && f.os_errno != 0) {
    return IoError::from_os_code(static_cast<int>(f.os_errno));
  }
  if (row != nullptr && !row->io) return std::nullopt;
  return IoError{row != nullptr ? *row->io : IoKind::Other, std::nullopt, f.message};
}

}  // namespace

TransportError transport_error_from_curl(const CurlFailure& f) {
  const CurlCodeRow* row = find_row(f.code);
  TransportError error;
  error.kind = row != nullptr ? row->kind : TransportKind::Io;
  error.message = f.message;
  error.io = io_cause(f, row);
  if (f.code == CURLE_UNSUPPORTED_PROTOCOL && (f.connected || f.message.find("HTTP/0.9") != std::string::npos)) {
    // Once connected, this code means the server's answer had no status line (libcurl takes it
    // for HTTP/0.9), e.g. stray bytes left on a reused connection: a server fault to retry, not
    // an address we cannot use.
    error.kind = TransportKind::BadStatus;
  }
  if (f.code == CURLE_OPERATION_TIMEDOUT) {
    // A lookup libcurl ran itself (the client hands it looked-up addresses for every URL it can
    // parse) is bounded by the connect limit; one that never answered is the resolver's time-out,
    // reported with the text "DNS".
    if (!f.resolved) {
      error.kind = TransportKind::Dns;
      error.io = IoError::timed_out("DNS");
    } else if (!f.connected) {
      error.kind = TransportKind::ConnectionFailed;
    }
  }
  return error;
}

IoError body_error_from_curl(const CurlFailure& f) {
  const CurlCodeRow* row = find_row(f.code);
  if (f.code == CURLE_PARTIAL_FILE) {
    return IoError{IoKind::UnexpectedEof, std::nullopt, "response body closed before all bytes were read"};
  }
  if (auto io = io_cause(f, row)) return *io;
  return IoError{IoKind::Other, std::nullopt, f.message};
}

}  // namespace launcher::net_detail
