// The file list from a server with an untrusted certificate is never read: both attempts fail
// their handshake and the fetch ends with the Connection error of an unreachable server.
#include <gtest/gtest.h>

#include "tls_server.h"
#include "updater/file_list.h"

namespace launcher {
namespace {

TEST(FetchFileList, UntrustedCertificateIsAConnectionError) {
  const std::string document =
      R"({"zip_files":[{"zip_file":{"url":"https://127.0.0.1/evil.zip"},"original_file":{"name":"evil.dat","size":1,"last_modified":0}}]})";
  test::SelfSignedHttpsServer server{document};
  HttpClient client;
  const auto jobs = fetch_file_list(client, server.base_url() + "/");
  ASSERT_FALSE(jobs) << "the list of an untrusted server was read";
  ASSERT_TRUE(jobs.error().is_connection());
  EXPECT_EQ(jobs.error().connection().detail, "Transport(ConnectionFailed)");
  EXPECT_FALSE(jobs.error().connection().timed_out);
  EXPECT_EQ(server.requests_served(), 0);
}

}  // namespace
}  // namespace launcher
