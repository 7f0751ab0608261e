/*
 * Checks how failures become the job errors that callers act on. Curl failures first map to a
 * TransportError, or to an IoError when the body breaks; classify_transfer_error and
 * classify_io_error then turn those into a ConnectionError or a FileError. A ConnectionError
 * carries a summary, a detail that spells out the chain of causes, and a time-out flag, and the
 * tables compare these texts exactly. The numbers 111 and 104 in the details are the Linux values
 * of ECONNREFUSED and ECONNRESET.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "net/curl_errors.h"
#include "net/error_classification.h"

namespace launcher {
namespace {

// EXPECT_TRUE records the failure but lets the test go on, so a file error yields an empty
// ConnectionError here instead of a call to connection() on the wrong kind.
ConnectionError connection(const JobError& e) {
  EXPECT_TRUE(e.is_connection());
  return e.is_connection() ? e.connection() : ConnectionError{};
}

TEST(ClassifyTransferError, StatusesAndTransportFailures) {
  struct Case {
    const char* what;
    HttpError error;
    JobError expected;
  };
  // Status 500 and 503 count as connection trouble, while 404 and 499 belong to the file, with 499
  // and 500 marking the border. A bad address or scheme is also a file error. Where an IoError is
  // attached, its text becomes the summary and its kind is added to the detail after the transport
  // kind; without one the transport message is used, or the kind's name when that message is
  // empty.
  const std::vector<Case> cases = {
      {"503", HttpError{HttpStatusError{503, {}}},
       ConnectionError{"HTTP 503", "HttpRequestException(HttpStatus 503)", false}},
      {"500", HttpError{HttpStatusError{500, {}}},
       ConnectionError{"HTTP 500", "HttpRequestException(HttpStatus 500)", false}},
      {"404", HttpError{HttpStatusError{404, {}}}, FileError{"HTTP 404"}},
      {"499", HttpError{HttpStatusError{499, {}}}, FileError{"HTTP 499"}},
      {"refused",
       HttpError{
           TransportError{TransportKind::ConnectionFailed, "Failed to connect", IoError::from_os_code(ECONNREFUSED)}},
       ConnectionError{"Connection refused", "Transport(ConnectionFailed) > SocketException(111)", false}},
      {"dns time-out", HttpError{TransportError{TransportKind::Dns, "Resolving timed out", IoError::timed_out("DNS")}},
       ConnectionError{"zaman aşımı", "Transport(Dns) > TimeoutException", true}},
      {"io without code",
       HttpError{TransportError{TransportKind::Io, "x", IoError{IoKind::UnexpectedEof, std::nullopt, "closed early"}}},
       ConnectionError{"closed early", "Transport(Io) > IOException(UnexpectedEof)", false}},
      {"bad url", HttpError{TransportError{TransportKind::InvalidUrl, "URL using bad/illegal format", std::nullopt}},
       FileError{"InvalidUrl: URL using bad/illegal format"}},
      {"unknown scheme",
       HttpError{TransportError{TransportKind::UnknownScheme, "Protocol \"ftp\" not supported", std::nullopt}},
       FileError{"UnknownScheme: Protocol \"ftp\" not supported"}},
      {"redirects",
       HttpError{TransportError{TransportKind::TooManyRedirects, "Maximum (5) redirects followed", std::nullopt}},
       ConnectionError{"Maximum (5) redirects followed", "Transport(TooManyRedirects)", false}},
      {"no message", HttpError{TransportError{TransportKind::BadStatus, "", std::nullopt}},
       ConnectionError{"BadStatus", "Transport(BadStatus)", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_transfer_error(c.error), c.expected) << c.what;
}

TEST(ClassifyIoError, TimeOutsOsCodesAndKinds) {
  EXPECT_EQ(classify_io_error(IoError::timed_out()),
            JobError(ConnectionError{"zaman aşımı", "TimeoutException", true}));
  // WouldBlock must give exactly the same error as a real time-out, and its own text is dropped.
  EXPECT_EQ(classify_io_error(IoError{IoKind::WouldBlock, std::nullopt, "would block"}),
            JobError(ConnectionError{"zaman aşımı", "TimeoutException", true}));
  EXPECT_EQ(classify_io_error(IoError::from_os_code(ECONNRESET)),
            JobError(ConnectionError{"Connection reset by peer", "SocketException(104)", false}));
  EXPECT_EQ(classify_io_error(IoError{IoKind::UnexpectedEof, std::nullopt, "body ended early"}),
            JobError(ConnectionError{"body ended early", "IOException(UnexpectedEof)", false}));
  // An OS time-out is a time-out before it is an OS error.
  EXPECT_TRUE(connection(classify_io_error(IoError::from_os_code(ETIMEDOUT))).timed_out);
}

TEST(IoMessage, CutsTheOsErrorPartAndTrims) {
  EXPECT_EQ(io_message("  No such file or directory (os error 2)  "), "No such file or directory");
  EXPECT_EQ(io_message("Permission denied"), "Permission denied");
  // The cut is made at the first "(os error", so everything after it goes, including the word
  // between the two codes.
  EXPECT_EQ(io_message("a (os error 5) and (os error 6)"), "a");
  // An std::error_code gives the plain system message, the same text that remains after the cut
  // above.
  EXPECT_EQ(io_message(std::error_code(ENOENT, std::generic_category())), "No such file or directory");
  EXPECT_EQ(file_error(std::error_code(EACCES, std::generic_category())), JobError(FileError{"Permission denied"}));
}

TEST(CurlFailures, MapOntoTransportKindsWithTheOsCode) {
  using net_detail::CurlFailure;
  using net_detail::transport_error_from_curl;
  struct Case {
    CurlFailure failure;
    TransportKind kind;
    std::string detail;
    bool timed_out;
  };
  // For CURLE_OPERATION_TIMEDOUT the two flags at the end of the failure choose the kind: both
  // false gives Dns, only the first true gives ConnectionFailed, both true gives Io. The other
  // codes here keep their own kind, so a failed certificate check is ConnectionFailed even with
  // both flags true. An OS code, where there is one, shows up as a SocketException with its
  // number.
  const std::vector<Case> cases = {
      {{CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect", true, false},
       TransportKind::ConnectionFailed,
       "Transport(ConnectionFailed) > SocketException(111)",
       false},
      // A lookup that never answered within the connect limit.
      {{CURLE_OPERATION_TIMEDOUT, 0, "Resolving timed out after 10000 milliseconds", false, false},
       TransportKind::Dns,
       "Transport(Dns) > TimeoutException",
       true},
      {{CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out", true, false},
       TransportKind::ConnectionFailed,
       "Transport(ConnectionFailed) > TimeoutException",
       true},
      {{CURLE_OPERATION_TIMEDOUT, 0, "Operation too slow", true, true},
       TransportKind::Io,
       "Transport(Io) > TimeoutException",
       true},
      {{CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: nowhere.invalid", false, false},
       TransportKind::Dns,
       "Transport(Dns) > IOException(Other)",
       false},
      {{CURLE_TOO_MANY_REDIRECTS, 0, "Maximum (5) redirects followed", true, true},
       TransportKind::TooManyRedirects,
       "Transport(TooManyRedirects)",
       false},
      {{CURLE_WEIRD_SERVER_REPLY, 0, "Unsupported HTTP version", true, true},
       TransportKind::BadStatus,
       "Transport(BadStatus)",
       false},
      {{CURLE_RECV_ERROR, ECONNRESET, "Recv failure", true, true},
       TransportKind::Io,
       "Transport(Io) > SocketException(104)",
       false},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem", true, true},
       TransportKind::ConnectionFailed,
       "Transport(ConnectionFailed)",
       false},
      // Stray bytes of an over-long body on a reused connection read as an answer without a status
      // line: a bad answer, retried, not an unusable address.
      {{CURLE_UNSUPPORTED_PROTOCOL, 0, "Received HTTP/0.9 when not allowed", true, true},
       TransportKind::BadStatus,
       "Transport(BadStatus)",
       false},
  };
  for (const auto& c : cases) {
    const TransportError error = transport_error_from_curl(c.failure);
    EXPECT_EQ(error.kind, c.kind) << c.failure.message;
    // Every row has to classify as a connection error, which connection() checks, so the detail is
    // tested through both conversions and not only the mapping from curl.
    const ConnectionError classified = connection(classify_transfer_error(HttpError{error}));
    EXPECT_EQ(classified.detail, c.detail) << c.failure.message;
    EXPECT_EQ(classified.timed_out, c.timed_out) << c.failure.message;
  }
  const TransportError dns =
      transport_error_from_curl({CURLE_OPERATION_TIMEDOUT, 0, "Resolving timed out", false, false});
  ASSERT_TRUE(dns.io);
  // The attached IoError names the lookup with the fixed text "DNS"; curl's own message does not
  // end up there.
  EXPECT_EQ(dns.io->text, "DNS");
  EXPECT_EQ(dns.io->kind, IoKind::TimedOut);
}

TEST(CurlFailures, BodyErrors) {
  using net_detail::body_error_from_curl;
  // Once a body is being read there is no transport kind to choose, so the result is a bare
  // IoError: a short body is UnexpectedEof, a time-out is TimedOut, and a socket failure keeps its
  // OS code.
  EXPECT_EQ(body_error_from_curl({CURLE_PARTIAL_FILE, 0, "transfer closed", true, true}).kind, IoKind::UnexpectedEof);
  EXPECT_EQ(body_error_from_curl({CURLE_OPERATION_TIMEDOUT, 0, "too slow", true, true}).kind, IoKind::TimedOut);
  EXPECT_EQ(body_error_from_curl({CURLE_RECV_ERROR, ECONNRESET, "Recv failure", true, true}).os_code, ECONNRESET);
}

}  // namespace
}  // namespace launcher
