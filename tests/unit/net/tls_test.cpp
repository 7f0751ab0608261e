// A server whose certificate nobody vouches for must never be talked to: the handshake fails, the
// failure is a Connection error like any unreachable server, and no request reaches it.
#include <gtest/gtest.h>
#include <httplib.h>

#include "net/error_classification.h"
#include "net/http_client.h"
#include "test_server.h"
#include "tls_server.h"

namespace launcher {
namespace {

using test::Reply;
using test::SelfSignedHttpsServer;
using test::TestServer;

// Both the direct and the redirected tests serve this body, so a transfer that got past the
// handshake would have something to deliver.
constexpr std::string_view SECRET_BODY = R"({"zip_files":[]})";

// The ASSERT macros return only from this function, so a caller carries on with its own checks
// after a failure here. The detail has no cause after the transport kind, unlike a refused port,
// which adds a SocketException.
void expect_refused_handshake(const HttpError& error) {
  ASSERT_FALSE(error.is_status()) << error.text();
  EXPECT_EQ(error.transport().kind, TransportKind::ConnectionFailed) << error.text();
  const JobError job = classify_transfer_error(error);
  ASSERT_TRUE(job.is_connection());
  EXPECT_EQ(job.connection().detail, "Transport(ConnectionFailed)");
  EXPECT_FALSE(job.connection().summary.empty());
  EXPECT_FALSE(job.connection().timed_out);
}

TEST(Tls, TheServerAnswersAClientThatSkipsVerification) {
  // The control: the server and its certificate work, so the refusals below are about trust.
  SelfSignedHttpsServer server{std::string(SECRET_BODY)};
  httplib::SSLClient insecure("127.0.0.1", server.port());
  insecure.enable_server_certificate_verification(false);
  const auto answer = insecure.Get("/anything");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->body, SECRET_BODY);
  // Also shows that the counter goes up when a request is served, which gives the zero counts in
  // the tests below their meaning.
  EXPECT_EQ(server.requests_served(), 1);
}

TEST(Tls, SelfSignedCertificateIsRefused) {
  SelfSignedHttpsServer server{std::string(SECRET_BODY)};
  HttpClient client;
  std::string received;
  // Uses the streaming call with a sink that collects whatever arrives; the fetch_body() call
  // further down covers the second way in, where the same HttpError comes wrapped in a variant.
  const auto streamed =
      client.get(HttpRequest{server.base_url() + "/pkg.zip", {}, {}, {}}, BodySink{{}, [&](std::string_view chunk) {
                                                                                     received.append(chunk);
                                                                                     return true;
                                                                                   }});
  ASSERT_FALSE(streamed);
  expect_refused_handshake(streamed.error());

  const auto fetched = client.fetch_body(HttpRequest{server.base_url() + "/api/client/v3/updater", {}, {}, {}}, 1024);
  ASSERT_FALSE(fetched);
  ASSERT_TRUE(std::holds_alternative<HttpError>(fetched.error()));
  expect_refused_handshake(std::get<HttpError>(fetched.error()));
  EXPECT_TRUE(classify_fetch_failure(fetched.error()).is_connection());

  // Neither call may have delivered a byte or got a request as far as the server's handler.
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(server.requests_served(), 0);
}

TEST(Tls, RedirectToAnUntrustedServerIsRefused) {
  SelfSignedHttpsServer untrusted{std::string(SECRET_BODY)};
  TestServer plain;
  // The first hop is plain HTTP and works, so the refusal can only come from the redirect target.
  // Certificate checks therefore have to hold for every hop, not just for the address the caller
  // gave.
  plain.expect("/pkg.zip", Reply::status_only(302).header("Location", untrusted.base_url() + "/pkg.zip"));
  HttpClient client;
  const auto fetched = client.fetch_body(HttpRequest{plain.url("/pkg.zip"), {}, {}, {}}, 1024);
  ASSERT_FALSE(fetched);
  ASSERT_TRUE(std::holds_alternative<HttpError>(fetched.error()));
  expect_refused_handshake(std::get<HttpError>(fetched.error()));
  EXPECT_EQ(untrusted.requests_served(), 0);
}

}  // namespace
}  // namespace launcher
