#pragma once
// Posting bodies to the ingest service, the spool of unsent events and the sender threads.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::size_t MAX_SPOOL_FILES = 50;
inline constexpr std::string_view SPOOL_SUFFIX = ".event.json";

struct PostResult {
  bool delivered = false;  // some HTTP answer arrived, whatever its status
  uint16_t status = 0;
};

// One POST with its own HTTP client and a 2 s limit for the whole request; no retries.
PostResult post_telemetry(const std::string& url, std::string_view public_key, std::string_view content_type,
                          const std::string& body);
// A send is done (its spool copy may go) when it was answered below 500 and not with 429.
bool send_is_done(const PostResult& result);

// Spools the event (when there is a spool folder), then posts it to the store endpoint: on the
// calling thread when send_now (fatal events), else on a sender thread.
void send_event(const nlohmann::json& event, bool send_now);
// Deletes the oldest ".event.json" files by modification time until at most 50 remain.
void prune_spool(const std::filesystem::path& spool_dir);

// Sender threads that may still be running (for tests).
std::size_t pending_send_count();

}  // namespace launcher
