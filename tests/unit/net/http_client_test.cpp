/*
 * Runs the HTTP client against loopback servers and pins what it sends and how each kind of
 * trouble comes back. A get() that obtains no usable answer returns an HttpError, either a status
 * or a transport failure. Trouble after a good response head comes back as a result whose end is
 * Failed or Stopped, with the bytes so far already handed to the sink. fetch_body() collects the
 * body under a cap, and its error holds either an HttpError or an IoError. RawServer is used where
 * the order of header lines matters, TestServer for scripted replies.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/text.h"
#include "net/api_headers.h"
#include "net/error_classification.h"
#include "net/scrambled_text.h"
#include "test_server.h"

namespace launcher {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestServer;

// Accepts one connection, keeps the raw request head and answers 200 with an empty body. The
// test server's header map is sorted, so the order on the wire is checked here.
class RawServer {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads it back for url(). Listening
  // starts before the thread does, so a client can connect as soon as the constructor returns,
  // even if accept has not run yet.
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buf[4096];
      // The head can arrive in several reads, so reading goes on until the blank line that ends
      // it; a closed connection or a read error also ends the loop.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      // The zero length lets the client finish without waiting for a body, and the close header
      // tells it not to keep this socket for a later request.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  ~RawServer() {
    // header_lines() may already have joined the thread, and a second join would throw. Otherwise
    // this waits for the one connection to be served, so a test has to make its request before the
    // server goes out of scope.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }
  // The header lines after the request line, once the request has been answered.
  std::vector<std::string> header_lines() {
    // After the join nothing else touches head_, so it is read without a lock. A thread can be
    // joined once, so this method is called at most once per server.
    thread_.join();
    std::vector<std::string> lines;
    std::size_t pos = head_.find("\r\n") + 2;
    while (pos < head_.size()) {
      const auto end = head_.find("\r\n", pos);
      // An empty line puts the next CRLF at pos itself, which marks the end of the head.
      if (end == pos || end == std::string::npos) break;
      lines.push_back(head_.substr(pos, end - pos));
      pos = end + 2;
    }
    return lines;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// A port on which nothing listens.
int closed_port() {
  // The kernel assigns a free port to the socket, which is closed again without ever listening, so
  // a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

HttpRequest get_request(std::string url, HeaderList headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

TEST(ScrambledText, UsesTheCounterKeystreamAndRoundTrips) {
  constexpr auto scrambled = scramble("Hello, world", 0x12345678u, 0x9E3779B9u);
  // The twelve bytes are the characters alone, without the terminating null of the literal.
  static_assert(scrambled.size() == 12);
  EXPECT_EQ(scrambled.unscramble(), "Hello, world");
  // Position 1 uses bits 23 to 30 of seed + step.
  const uint32_t counter = 0x12345678u + 0x9E3779B9u;
  // XOR with the plain character gives back the keystream byte. Here the sum is 0xB06BD031,
  // shifted right by 23 it is 0x160, and the low byte is 0x60; 'e' is 0x65, so the stored byte is
  // 0x05.
  EXPECT_EQ(scrambled.bytes[1] ^ static_cast<uint8_t>('e'), static_cast<uint8_t>((counter >> 23) & 0xFF));
  EXPECT_NE(std::string(scrambled.bytes.begin(), scrambled.bytes.end()), "Hello, world");
}

TEST(ApiHeaders, IdentificationTextsAndOrder) {
  EXPECT_EQ(utf8_length(api_identification(ApiIdentity::LauncherUpdate)), 72u);
  EXPECT_FALSE(api_identification(ApiIdentity::FileList).empty());
  EXPECT_NE(api_identification(ApiIdentity::FileList), api_identification(ApiIdentity::LauncherUpdate));
  // The slashes at the end of the base and the one that starts the path collapse into one. rfind
  // with position 0 is a starts-with test, so the value after "_t=" is left open.
  EXPECT_EQ(cache_busting_url("http://h//", "/api/x").rfind("http://h/api/x?_t=", 0), 0u);
  // The bound lies in September 2020 when read as milliseconds; a clock that returned seconds
  // would stay far below it.
  EXPECT_GT(unix_millis_now(), 1'600'000'000'000);
}

TEST(HttpClient, SendsApiHeadersInOrderAndNothingElseOfItsOwn) {
  HttpClient client;
  {
    RawServer raw;
    ASSERT_TRUE(client.get(get_request(raw.url(), api_headers(ApiIdentity::FileList)), {}));
    const auto lines = raw.header_lines();
    const std::vector<std::string> expected = {
        "Host: 127.0.0.1:" + raw.url().substr(17, raw.url().size() - 17 - 4),
        "User-Agent: " + api_identification(ApiIdentity::FileList),
        "Pragma: no-cache",
        "Cache-Control: no-cache, no-store, must-revalidate",
        "X-Platform: macos",
        "X-Arch: x64",
    };
    EXPECT_EQ(lines, expected);
  }
  {
    RawServer raw;
    ASSERT_TRUE(client.get(get_request(raw.url(), package_download_headers()), {}));
    const auto lines = raw.header_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "User-Agent: Quillbeck-Client-Updater/2.0");
  }
  {
    // An identification text that did not decode is sent, empty.
    RawServer raw;
    ASSERT_TRUE(client.get(get_request(raw.url(), {{"User-Agent", ""}}), {}));
    const auto lines = raw.header_lines();
    ASSERT_EQ(lines.size(), 2u);
    // libcurl leaves a header out when it is given as a name and colon with no value, so an empty
    // one has to be passed in a special form to reach the wire.
    EXPECT_EQ(lines[1], "User-Agent:");
  }
}

TEST(HttpClient, StreamsTheBodyAfterTheResponseAndKeepsHeaders) {
  TestServer server;
  server.expect("/file", Reply::ok(std::string(300'000, 'x')).header("X-Test", "yes"));
  HttpClient client;
  std::string got;
  int responses = 0;
  BodySink sink;
  sink.on_response = [&](const HttpResponse& r) {
    ++responses;
    // Nothing may have been collected yet, which proves that on_response runs before the first
    // chunk. The lookup of "x-test" below finds "X-Test", so header names match in any case.
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-test").value_or(""), "yes");
    return true;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto result = client.get(get_request(server.url("/file")), sink);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->end, BodyEnd::Complete);
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(got, std::string(300'000, 'x'));
}

TEST(HttpClient, ErrorStatusCarriesItsHeaders) {
  TestServer server;
  server.expect("/r", Reply::status_only(416).header("Content-Range", "bytes */10"));
  server.expect("/e", [] {
    Reply r = Reply::status_only(503);
    r.body = "busy";
    return r;
  }());
  HttpClient client;
  bool body_seen = false;
  BodySink sink;
  // The assignment sets the flag and also returns true, which lets the transfer continue. Both
  // requests share this sink, and the flag must stay false even though the 503 reply has a body.
  sink.on_chunk = [&](std::string_view) { return body_seen = true; };
  auto range = client.get(get_request(server.url("/r")), sink);
  ASSERT_FALSE(range);
  ASSERT_TRUE(range.error().is_status());
  EXPECT_EQ(range.error().status(), 416);
  EXPECT_EQ(find_header(range.error().status_error().headers, "Content-Range").value_or(""), "bytes */10");
  auto busy = client.get(get_request(server.url("/e")), sink);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "HTTP 503");
  EXPECT_FALSE(body_seen);
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
  TestServer server;
  // Each of /hop0 to /hop5 redirects to the next and /hop6 answers. Starting at /hop1 takes five
  // redirects and succeeds; starting at /hop0 takes six and fails.
  for (int i = 0; i < 6; ++i) {
    server.serve("/hop" + std::to_string(i), [&server, i](const SeenRequest&) {
      Reply r = Reply::status_only(302);
      r.header("Location", server.url("/hop" + std::to_string(i + 1)));
      return r;
    });
  }
  server.serve("/hop6", [](const SeenRequest&) { return Reply::ok("end"); });
  HttpClient client;
  auto five = client.fetch_body(get_request(server.url("/hop1")), 100);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->bytes, "end");
  auto six = client.fetch_body(get_request(server.url("/hop0")), 100);
  ASSERT_FALSE(six);
  const auto& error = std::get<HttpError>(six.error());
  ASSERT_FALSE(error.is_status());
  EXPECT_EQ(error.transport().kind, TransportKind::TooManyRedirects);
}

TEST(HttpClient, FetchBodyCap) {
  TestServer server;
  server.serve("/big", [](const SeenRequest&) { return Reply::ok(std::string(5000, 'b')); });
  HttpClient client;
  auto exact = client.fetch_body(get_request(server.url("/big")), 5000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes.size(), 5000u);
  // The cap is inclusive: 5000 bytes fit a cap of 5000, but a cap of 4999 makes the fetch fail
  // with InvalidData unless the caller asks for KeepFirstPart. That failure is an IoError, not an
  // HttpError, and is still classified as a connection error.
  auto longer = client.fetch_body(get_request(server.url("/big")), 4999);
  ASSERT_FALSE(longer);
  ASSERT_TRUE(std::holds_alternative<IoError>(longer.error()));
  EXPECT_EQ(std::get<IoError>(longer.error()).kind, IoKind::InvalidData);
  EXPECT_TRUE(classify_fetch_failure(longer.error()).is_connection());
  auto cut = client.fetch_body(get_request(server.url("/big")), 1000, BodyLimit::KeepFirstPart);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->bytes, std::string(1000, 'b'));
}

// The body's room is taken from its announced length, never beyond the cap: a server announcing
// far more than it sends, or more than the caller keeps, gets no more memory than the cap.
TEST(HttpClient, FetchBodyHoldsNoMoreThanTheCapWhateverIsAnnounced) {
  TestServer server;
  server.serve("/lying", [](const SeenRequest&) {
    Reply r = Reply::ok(std::string(3000, 'l'));
    // The reply announces 2^62 bytes but sends 3000, which would fit the cap. Memory for the
    // announced length could never be reserved, so getting an ordinary error back shows that the
    // figure was not used as it stood.
    r.announced_length = std::size_t{1} << 62;
    return r;
  });
  server.serve("/big", [](const SeenRequest&) { return Reply::ok(std::string(5000, 'b')); });
  HttpClient client;
  auto lying = client.fetch_body(get_request(server.url("/lying")), 5000);
  ASSERT_FALSE(lying);
  auto cut = client.fetch_body(get_request(server.url("/big")), 1000, BodyLimit::KeepFirstPart);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->bytes, std::string(1000, 'b'));
  // Room for the full 5000 bytes would show up in the capacity although only 1000 are kept.
  EXPECT_LT(cut->bytes.capacity(), 5000u);
  auto whole = client.fetch_body(get_request(server.url("/big")), 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, std::string(5000, 'b'));
  // The opposite case: a generous cap of 1,048,576 bytes is not reserved up front for a body of
  // 5000.
  EXPECT_LT(whole->bytes.capacity(), 1u << 20);
}

TEST(HttpClient, BrokenBodyIsAReadError) {
  TestServer server;
  server.expect("/drop", [] {
    Reply r = Reply::ok(std::string(200'000, 'd'));
    r.drop_after = 50'000;
    return r;
  }());
  HttpClient client;
  std::size_t received = 0;
  BodySink sink;
  sink.on_chunk = [&](std::string_view c) {
    received += c.size();
    return true;
  };
  auto result = client.get(get_request(server.url("/drop")), sink);
  // The response head arrived intact, so the call itself succeeds and the break is reported
  // through end and read_error. The 50,000 bytes sent before the drop must all have reached the
  // sink.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->end, BodyEnd::Failed);
  ASSERT_TRUE(result->read_error);
  EXPECT_EQ(result->read_error->kind, IoKind::UnexpectedEof);
  EXPECT_EQ(received, 50'000u);
}

TEST(HttpClient, RefusedConnection) {
  HttpClient client;
  auto result = client.get(get_request("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"), {});
  ASSERT_FALSE(result);
  ASSERT_FALSE(result.error().is_status());
  EXPECT_EQ(result.error().transport().kind, TransportKind::ConnectionFailed);
  const JobError e = classify_transfer_error(result.error());
  ASSERT_TRUE(e.is_connection());
  EXPECT_EQ(e.connection().summary, "Connection refused");
  EXPECT_EQ(e.connection().detail, "Transport(ConnectionFailed) > SocketException(111)");
}

TEST(HttpClient, NoAnswerAndBadAddresses) {
  TestServer server;
  server.expect("/none", [] {
    Reply r;
    r.no_answer = true;
    return r;
  }());
  HttpClient client;
  // The test server's "no answer" still gets the status line out before it closes, so this
  // fails while the body is read; either way it is a lost connection.
  auto none = client.fetch_body(get_request(server.url("/none")), 100);
  ASSERT_FALSE(none);
  EXPECT_TRUE(classify_fetch_failure(none.error()).is_connection());
  // Neither an unsupported scheme nor the unclosed bracket in the next address can work on another
  // try, so both are file errors and not connection errors.
  auto scheme = client.get(get_request("ftp://127.0.0.1/x"), {});
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(classify_transfer_error(scheme.error()).is_file());
  auto bad = client.get(get_request("http://[::1/x"), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(classify_transfer_error(bad.error()).is_file());
}

TEST(HttpClient, AbortRequestedEndsAStalledBody) {
  TestServer server;
  server.expect("/slow", [] {
    Reply r = Reply::ok(std::string(400'000, 's'));
    r.slow_chunk = 10'000;
    r.slow_delay = std::chrono::milliseconds(20);
    return r;
  }());
  HttpClient client;
  std::size_t received = 0;
  HttpRequest request = get_request(server.url("/slow"));
  // The sink below keeps returning true, so this callback alone ends the transfer. Left to run,
  // the body would take 40 pieces at 20 ms each, about 800 ms.
  request.abort_requested = [&] { return received >= 30'000; };
  BodySink sink;
  sink.on_chunk = [&](std::string_view c) {
    received += c.size();
    return true;
  };
  auto result = client.get(request, sink);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->end, BodyEnd::Stopped);
  // The exact count is not fixed, because more data may arrive before the callback is asked again;
  // it only has to stop short of the whole body.
  EXPECT_LT(received, 400'000u);
}

// Only silence counts against the stall limit: a steady trickle longer than the limit finishes,
// and silence before the answer (here on a reused connection) or inside the body fails as a
// time-out.
TEST(HttpClient, StallLimitCountsOnlySilence) {
  TestServer server;
  const std::string body(6'000, 't');
  // Six pieces 300 ms apart take about 1.5 seconds in all, longer than the limit of one second,
  // but no single gap comes near it.
  server.expect("/trickle", [&] {
    Reply r = Reply::ok(body);
    r.slow_chunk = 1'000;
    r.slow_delay = std::chrono::milliseconds(300);
    return r;
  }());
  server.expect("/late", [] {
    Reply r = Reply::ok("x");
    r.answer_delay = std::chrono::milliseconds(1500);
    return r;
  }());
  server.expect("/pause", [] {
    Reply r = Reply::ok(std::string(10'000, 'p'));
    r.slow_chunk = 5'000;
    r.slow_delay = std::chrono::milliseconds(1500);
    return r;
  }());
  HttpClientSettings quick;  // a short stall limit stands in for the ten seconds of a real time-out
  quick.stall_timeout = std::chrono::milliseconds(1000);
  HttpClient client(quick);

  auto trickle = client.fetch_body(get_request(server.url("/trickle")), 1 << 20);
  ASSERT_TRUE(trickle);
  EXPECT_EQ(trickle->bytes, body);

  auto late = client.get(get_request(server.url("/late")), {});
  // The delay of 1500 ms passes before any response head, so this time-out is an HttpError with an
  // IoError attached. In the /pause case below the head has arrived, so the same silence ends up
  // in read_error instead.
  ASSERT_FALSE(late);
  ASSERT_FALSE(late.error().is_status());
  ASSERT_TRUE(late.error().transport().io);
  EXPECT_EQ(late.error().transport().io->kind, IoKind::TimedOut);
  EXPECT_EQ(classify_transfer_error(late.error()),
            JobError(ConnectionError{"zaman aşımı", "Transport(Io) > TimeoutException", true}));

  std::size_t received = 0;
  BodySink sink;
  sink.on_chunk = [&](std::string_view c) {
    received += c.size();
    return true;
  };
  auto paused = client.get(get_request(server.url("/pause")), sink);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->end, BodyEnd::Failed);
  ASSERT_TRUE(paused->read_error);
  EXPECT_EQ(paused->read_error->kind, IoKind::TimedOut);
  // The first piece is delivered before the pause, and the second one comes 500 ms too late for
  // the limit.
  EXPECT_EQ(received, 5'000u);
}

}  // namespace
}  // namespace launcher
