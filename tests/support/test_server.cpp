/*
 * Runs an httplib server on a thread of its own and answers each request from the test's script.
 * The request handler records the request, picks a reply under the mutex (next expectation first,
 * then the path's handler) and then sends it unlocked, acting out the reply's faults through
 * content providers. Requests may be handled in parallel, so the lists and maps in Impl are
 * touched only with the mutex held, while byte counts are atomics. verify() turns unmet
 * expectations and unexpected requests into test failures.
 */
#include "test_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <deque>

namespace launcher::test {

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Sizes are compared first because std::equal reads as many characters from name as k has. The
    // first matching header wins.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                              [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return std::nullopt;
}

Reply range_reply(const SeenRequest& request, const std::string& body) {
  auto range = request.header("Range");
  if (!range) return Reply::ok(body);
  std::size_t start = 0;
  std::size_t last = 0;
  // The number of fields read tells the forms apart: 2 for "bytes=4-20", 1 for "bytes=4-", and
  // less than 1 for text that does not fit.
  const int fields = std::sscanf(range->c_str(), "bytes=%zu-%zu", &start, &last);
  if (fields < 1) return Reply::status_only(400);
  // An empty body always ends here, so body.size() - 1 below cannot wrap around.
  if (start >= body.size() || (fields == 2 && last < start)) {
    Reply r = Reply::status_only(416);
    r.header("Content-Range", "bytes */" + std::to_string(body.size()));
    return r;
  }
  // "bytes=N-M" ends at M (or the body's end), "bytes=N-" at the body's end.
  const std::size_t end = fields == 2 ? std::min(last, body.size() - 1) : body.size() - 1;
  Reply r;
  r.status = 206;
  // Both ends are inclusive. For a 10-byte body "bytes=4-20" gives end = 9, so 6 bytes go out with
  // "bytes 4-9/10".
  r.body = body.substr(start, end - start + 1);
  r.header("Content-Range",
           "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(body.size()));
  return r;
}

struct TestServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::deque<Expectation> expectations;
  std::map<std::string, std::function<Reply(const SeenRequest&)>> handlers;
  std::vector<SeenRequest> seen;
  std::vector<std::string> unexpected;
  // The counters are shared pointers, so a body being written can keep counting without the mutex.
  // std::less<> allows lookups by string_view.
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>, std::less<>> bytes_per_path;

  std::shared_ptr<std::atomic<uint64_t>> bytes_of(const std::string& path) {
    std::lock_guard lock(mutex);
    auto& counter = bytes_per_path[path];
    if (!counter) counter = std::make_shared<std::atomic<uint64_t>>(0);
    return counter;
  }
};

namespace {

SeenRequest to_seen(const httplib::Request& req) {
  SeenRequest s;
  s.method = req.method;
  s.path = req.path;
  s.target = req.target;
  for (const auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
  s.body = req.body;
  return s;
}

}  // namespace

TestServer::TestServer() : TestServer(0) {}

TestServer::TestServer(int fixed_port) : impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
  server.set_payload_max_length(64 * 1024 * 1024);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    // The server library would otherwise cut the body to the requested range by itself; what a
    // range request gets is the test's decision.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Only the library's parsed ranges were cleared; the "Range" header is still copied here, and
    // range_reply() works from it.
    SeenRequest seen = to_seen(req);
    std::optional<Reply> reply;
    std::function<Reply(const SeenRequest&)> handler;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->seen.push_back(seen);
      // Only the front expectation is compared. A request for a later one falls through to the
      // path's handler, or is noted as unexpected if there is none.
      if (!impl_->expectations.empty() && impl_->expectations.front().path == seen.path) {
        Expectation e = std::move(impl_->expectations.front());
        impl_->expectations.pop_front();
        // The check runs with the mutex held, so it must not call methods of this server that lock
        // it, such as requests() or count().
        if (e.check) e.check(seen);
        reply = std::move(e.reply);
      } else if (auto it = impl_->handlers.find(seen.path); it != impl_->handlers.end()) {
        // Copied out so that it runs after the lock is released: a slow handler does not hold up
        // other requests, and it may use the server's own methods.
        handler = it->second;
      } else {
        impl_->unexpected.push_back(seen.method + " " + seen.target);
      }
    }
    if (handler) reply = handler(seen);
    if (!reply) {
      // Neither an expectation nor a handler matched. The client gets a 599, and the test fails
      // later, in verify().
      res.status = 599;
      return;
    }
    if (reply->answer_delay.count() > 0) std::this_thread::sleep_for(reply->answer_delay);
    if (reply->no_answer) {
      // Fails the write at once, which makes the server close the connection without a status.
      res.set_content_provider(1, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    auto body = std::make_shared<std::string>(std::move(reply->body));
    // Copied after the body was moved out, so the write callback carries the fault settings but no
    // second copy of the body.
    const Reply r = *reply;
    auto counter = &body_bytes_sent_;
    auto path_counter = impl_->bytes_of(seen.path);
    // Each call sends one piece starting at offset, and the library calls again until the body is
    // complete. Returning false makes it close the connection.
    auto write_body = [body, r, counter, path_counter](size_t offset, httplib::DataSink& sink) -> bool {
      if (offset == 0 && r.stall.count() > 0) std::this_thread::sleep_for(r.stall);
      std::size_t limit = body->size();
      // With a 100-byte body and drop_after = 30, the first call sends 30 bytes and the next, at
      // offset 30, returns false.
      if (r.drop_after) limit = std::min(limit, *r.drop_after);
      if (offset >= limit) {
        if (r.drop_after) return false;  // drop the connection mid-body
        return true;
      }
      std::size_t n = limit - offset;
      if (r.slow_chunk > 0) {
        n = std::min(n, r.slow_chunk);
        // The delay goes between pieces, so the first one is sent without it.
        if (offset > 0) std::this_thread::sleep_for(r.slow_delay);
      } else {
        n = std::min<std::size_t>(n, 64 * 1024);
      }
      // Counted before the write: a client that has read the last byte may look at the count at
      // once, before this thread would have come back from the write.
      counter->fetch_add(n);
      path_counter->fetch_add(n);
      if (!sink.write(body->data() + offset, n)) {
        // The piece was counted in advance, so a failed write takes it back out.
        counter->fetch_sub(n);
        path_counter->fetch_sub(n);
        return false;
      }
      return true;
    };
    if (body->empty() && !r.announced_length && !r.chunked && !r.drop_after && r.stall.count() == 0) {
      res.set_content("", r.content_type);
      return;
    }
    if (r.chunked) {
      res.set_chunked_content_provider(r.content_type, [write_body, body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return write_body(offset, sink);
      });
      return;
    }
    const std::size_t announced = r.announced_length.value_or(body->size());
    res.set_content_provider(announced, r.content_type,
                             [write_body, body, announced](size_t offset, size_t, httplib::DataSink& sink) {
                               // With a 10-byte body announced as 20, all 10 bytes go out; the
                               // call at offset 10 then ends the connection with the client still
                               // waiting for the rest.
                               if (offset >= body->size() && offset < announced)
                                 return false;  // shorter than announced
                               return write_body(offset, sink);
                             });
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  if (fixed_port == 0) {
    port_ = server.bind_to_any_port("127.0.0.1");
  } else {
    // Without SO_REUSEPORT (which the library sets by default), so that a port another server
    // already listens on is refused instead of shared.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
    });
    // A refused port becomes 0, which is what listening() tests.
    port_ = server.bind_to_port("127.0.0.1", fixed_port) ? fixed_port : 0;
  }
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  // The port is already bound, so only the accept loop moves to the thread. The wait below lets
  // the constructor return only once that loop runs.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  // After an explicit verify() this check is skipped, so expectations added later need another
  // call.
  if (!verified_) verify();
  impl_->server.stop();
  // The handler uses this object and impl_, so the thread has to end before the members are
  // destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string TestServer::url(std::string_view path) const { return base_url() + std::string(path); }

void TestServer::expect(std::string path, Reply reply, std::function<void(const SeenRequest&)> check) {
  std::lock_guard lock(impl_->mutex);
  impl_->expectations.push_back(Expectation{std::move(path), std::move(check), std::move(reply)});
}

void TestServer::serve(std::string path, std::function<Reply(const SeenRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  // A second call for the same path replaces the earlier handler.
  impl_->handlers[std::move(path)] = std::move(handler);
}

void TestServer::serve_body(std::string path, std::string body) {
  // Handlers are copied for each request; sharing the body keeps that copy small.
  auto shared = std::make_shared<std::string>(std::move(body));
  serve(std::move(path), [shared](const SeenRequest& r) { return range_reply(r, *shared); });
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t TestServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->seen) n += r.path == path ? 1 : 0;
  return n;
}

uint64_t TestServer::body_bytes_sent(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->bytes_per_path.find(path);
  // A path that has not been answered yet has no counter and reads as 0.
  return it == impl_->bytes_per_path.end() ? 0 : it->second->load();
}

void TestServer::verify() {
  verified_ = true;
  std::lock_guard lock(impl_->mutex);
  for (const auto& e : impl_->expectations)
    ADD_FAILURE() << "the test server never got the expected request for " << e.path;
  for (const auto& u : impl_->unexpected) ADD_FAILURE() << "the test server got an unexpected request: " << u;
  // Cleared so that a second call reports only what is new. The recorded requests stay.
  impl_->expectations.clear();
  impl_->unexpected.clear();
}

}  // namespace launcher::test
