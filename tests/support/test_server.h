#pragma once
// A real HTTP server inside the test process, on 127.0.0.1 and a free port, that answers what the
// test tells it to and fails in the ways the test asks for.
//
// Two ways to tell it what to answer:
//  - expect(): ordered expectations. Requests must arrive in that order; a request that matches
//    no next expectation, or an expectation left unmet when the server is checked, fails the test.
//  - serve(): a handler for one path (without the query) that answers any number of requests in
//    any order, for work that runs in parallel.
// Every request is recorded, so a test can check what the server saw.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::test {

struct SeenRequest {
  std::string method;
  std::string path;                                          // without the query
  std::string target;                                        // path with the query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they arrived
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive name
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/octet-stream";

  // Faults. The announced length is the body's unless `announced_length` says otherwise; the
  // connection is dropped after `drop_after` body bytes; `stall` is waited before the first body
  // byte (or before dropping); `chunked` sends without Content-Length; `slow_chunk` sends the body
  // in pieces of that many bytes with `slow_delay` between them.
  std::optional<std::size_t> announced_length;
  std::optional<std::size_t> drop_after;
  std::chrono::milliseconds stall{0};
  bool chunked = false;
  std::size_t slow_chunk = 0;
  std::chrono::milliseconds slow_delay{0};
  // Sends the status line and headers, then drops the connection before the first body byte.
  bool no_answer = false;
  // Waits this long before anything of the answer, status line included, is sent.
  std::chrono::milliseconds answer_delay{0};

  static Reply ok(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
  }
  static Reply status_only(int status) {
    Reply r;
    r.status = status;
    return r;
  }
  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct Expectation {
  std::string path;                               // matched against the path without the query
  std::function<void(const SeenRequest&)> check;  // optional further checks (use EXPECT_*)
  Reply reply;
};

// Serves byte ranges of one body like a well-behaved file server: 200 without "Range", 206 with
// a satisfiable "bytes=N-", 416 beyond the end.
Reply range_reply(const SeenRequest& request, const std::string& body);

class TestServer {
 public:
  TestServer();
  // Listens on the given port only (for programs built to talk to a fixed address); when that
  // port is taken, listening() is false and nothing is served.
  explicit TestServer(int fixed_port);
  bool listening() const { return port_ != 0; }
  ~TestServer();  // checks that every expectation was met, then stops
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::string url(std::string_view path) const;

  void expect(std::string path, Reply reply, std::function<void(const SeenRequest&)> check = {});
  void serve(std::string path, std::function<Reply(const SeenRequest&)> handler);
  void serve_body(std::string path, std::string body);  // range_reply over a fixed body

  std::vector<SeenRequest> requests() const;
  std::size_t count(std::string_view path) const;
  // Bytes of bodies written so far, over all requests.
  uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }
  // Bytes of bodies written so far for one path (without the query).
  uint64_t body_bytes_sent(std::string_view path) const;
  // Fails the test for every expectation still unmet; the destructor calls it too.
  void verify();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<uint64_t> body_bytes_sent_{0};
  bool verified_ = false;
};

}  // namespace launcher::test
