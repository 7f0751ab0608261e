// Names and texts of the client's error values.
#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "common/text.h"
#include "net/http_client.h"

namespace launcher {

// Scans in list order, so when a name occurs twice the first entry wins. The returned view borrows
// the stored value instead of copying it, so the header list must outlive it. A header present
// with an empty value yields an empty view, which differs from nullopt for an absent one.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added.
std::string_view transport_kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::InvalidUrl:
      return "InvalidUrl";
    case TransportKind::UnknownScheme:
      return "UnknownScheme";
    case TransportKind::Dns:
      return "Dns";
    case TransportKind::InsecureRequestHttpsOnly:
      return "InsecureRequestHttpsOnly";
    case TransportKind::ConnectionFailed:
      return "ConnectionFailed";
    case TransportKind::TooManyRedirects:
      return "TooManyRedirects";
    case TransportKind::BadStatus:
      return "BadStatus";
    case TransportKind::BadHeader:
      return "BadHeader";
    case TransportKind::Io:
      return "Io";
    case TransportKind::InvalidProxyUrl:
      return "InvalidProxyUrl";
    case TransportKind::ProxyConnect:
      return "ProxyConnect";
    case TransportKind::ProxyUnauthorized:
      return "ProxyUnauthorized";
  }
  // Reached only by a value that matches no enumerator, for example one cast from an integer.
  return "Io";
}

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return "NotFound";
    case IoKind::PermissionDenied:
      return "PermissionDenied";
    case IoKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoKind::ConnectionReset:
      return "ConnectionReset";
    case IoKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoKind::NotConnected:
      return "NotConnected";
    case IoKind::AddrInUse:
      return "AddrInUse";
    case IoKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoKind::BrokenPipe:
      return "BrokenPipe";
    case IoKind::AlreadyExists:
      return "AlreadyExists";
    case IoKind::WouldBlock:
      return "WouldBlock";
    case IoKind::InvalidInput:
      return "InvalidInput";
    case IoKind::InvalidData:
      return "InvalidData";
    case IoKind::TimedOut:
      return "TimedOut";
    case IoKind::WriteZero:
      return "WriteZero";
    case IoKind::Interrupted:
      return "Interrupted";
    case IoKind::Unsupported:
      return "Unsupported";
    case IoKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoKind::OutOfMemory:
      return "OutOfMemory";
    case IoKind::Other:
      return "Other";
  }
  return "Other";
}

namespace {

// Folds errno values into the portable kinds. InvalidData, WriteZero, Unsupported and
// UnexpectedEof have no errno here, so an error with one of those kinds must be built some other
// way.
IoKind io_kind_of_os_code(int code) {
  switch (code) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EEXIST:
      return IoKind::AlreadyExists;
    // EWOULDBLOCK equals EAGAIN on Linux, so a label of its own would be a duplicate case there.
    case EAGAIN:
      return IoKind::WouldBlock;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case EINTR:
      return IoKind::Interrupted;
    case ENOMEM:
      return IoKind::OutOfMemory;
    // The kind loses the detail, but from_os_code still keeps the number and the system's text.
    default:
      return IoKind::Other;
  }
}

}  // namespace

// On Linux, 111 becomes ConnectionRefused with the text "Connection refused (os error 111)".
// io_message cuts at " (os error", so the two formats must change together.
IoError IoError::from_os_code(int code) {
  return IoError{io_kind_of_os_code(code), code,
                 fmt::format("{} (os error {})", std::system_category().message(code), code)};
}

// No system call failed here, so the code stays empty and the text carries no "(os error N)" part.
IoError IoError::timed_out(std::string text) { return IoError{IoKind::TimedOut, std::nullopt, std::move(text)}; }

// Joins the parts from general to specific, such as "Dns: lookup failed: timed out", leaving out
// an empty message.
std::string TransportError::text() const {
  std::string out(transport_kind_name(kind));
  if (!message.empty()) out += ": " + message;
  // When the message was copied from the I/O error, printing both would repeat the same words.
  if (io && io->text != message) out += ": " + io->text;
  return out;
}

// A status error gives, for instance, "HTTP 404". transport() is read only once is_status() has
// ruled the other case out.
std::string HttpError::text() const {
  if (is_status()) return fmt::format("HTTP {}", status());
  return transport().text();
}

}  // namespace launcher
