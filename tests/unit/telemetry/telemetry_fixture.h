#pragma once
// Telemetry pointed at an in-process ingest server, with the process-wide state fresh for each
// test.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "telemetry/config.h"
#include "telemetry/telemetry.h"
#include "telemetry/transport.h"
#include "temp_dir.h"
#include "test_server.h"

namespace launcher::test {

inline constexpr const char* TEST_KEY = "0123456789abcdef0123456789abcdef";
inline constexpr const char* STORE_PATH = "/api/42/store/";
inline constexpr const char* ENVELOPE_PATH = "/api/42/envelope/";
inline constexpr const char* TEST_TENANT = "tessaly";

inline std::string test_dsn(const TestServer& server) {
  return "http://" + std::string(TEST_KEY) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
}

// Waits (at most 10 s) until the server has seen `count` requests for the path.
inline bool wait_for_requests(const TestServer& server, std::string_view path, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.count(path) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<SeenRequest> requests_for(const TestServer& server, std::string_view path) {
  std::vector<SeenRequest> out;
  for (auto& r : server.requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

class TelemetryTest : public testing::Test {
 protected:
  void SetUp() override { reset_telemetry_for_tests(); }
  void TearDown() override {
    telemetry_flush();
    // The sender outlives the test: what it still has queued goes to this test's server, not the
    // next one's.
    EXPECT_TRUE(wait_for_sends(std::chrono::seconds(10)));
    reset_telemetry_for_tests();
  }
  // Telemetry on, sending to `server`, spooling below `base`.
  void start_telemetry() { telemetry_init_with(test_dsn(server), TEST_TENANT, base.path()); }

  TempDir base;
  TestServer server;
};

}  // namespace launcher::test
