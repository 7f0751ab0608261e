/*
 * Sorts failed requests into connection errors and file errors. A fetch failure is first split
 * into an HTTP failure or a bare I/O error; HTTP failures then divide by status or transport
 * cause, and every I/O cause ends in the same helper, so time-outs read alike wherever they arise.
 */
#include "net/error_classification.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace launcher {

namespace {

// Shown to the user when the server or the network did not answer in time.
constexpr std::string_view TIMEOUT_SUMMARY = "zaman aşımı";

// The last field is true only for the two time-out kinds, which also replace the error's own text
// with the fixed summary. Otherwise an OS code takes precedence over the kind in the detail: code
// 54 gives "SocketException(54)".
ConnectionError io_row(const IoError& error) {
  if (error.kind == IoKind::WouldBlock || error.kind == IoKind::TimedOut) {
    return ConnectionError{std::string(TIMEOUT_SUMMARY), "TimeoutException", true};
  }
  if (error.os_code)
    return ConnectionError{io_message(error.text), fmt::format("SocketException({})", *error.os_code), false};
  return ConnectionError{io_message(error.text), fmt::format("IOException({})", io_kind_name(error.kind)), false};
}

}  // namespace

JobError classify_io_error(const IoError& error) { return io_row(error); }

JobError classify_transfer_error(const HttpError& error) {
  if (error.is_status()) {
    const int status = error.status();
    if (status >= 500) {
      return ConnectionError{fmt::format("HTTP {}", status), fmt::format("HttpRequestException(HttpStatus {})", status),
                             false};
    }
    return FileError{fmt::format("HTTP {}", status)};
  }
  const TransportError& transport = error.transport();
  const std::string_view kind = transport_kind_name(transport.kind);
  // The I/O cause is tested before the transport kind, so a failure that carries one is a
  // connection error whatever its kind. The transport name is put in front, as in "Transport(...)
  // > TimeoutException".
  if (transport.io) {
    ConnectionError row = io_row(*transport.io);
    row.detail = fmt::format("Transport({}) > {}", kind, row.detail);
    return row;
  }
  if (transport.kind == TransportKind::InvalidUrl || transport.kind == TransportKind::UnknownScheme) {
    return FileError{transport.text()};
  }
  return ConnectionError{transport.message.empty() ? std::string(kind) : transport.message,
                         fmt::format("Transport({})", kind), false};
}

JobError classify_fetch_failure(const FetchFailure& failure) {
  if (const auto* http = std::get_if<HttpError>(&failure)) return classify_transfer_error(*http);
  return classify_io_error(std::get<IoError>(failure));
}

}  // namespace launcher
