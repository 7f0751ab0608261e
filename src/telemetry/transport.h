#pragma once
// Posting bodies to the ingest service, the spool of unsent events and the sender thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::size_t MAX_SPOOL_FILES = 50;
inline constexpr std::string_view SPOOL_SUFFIX = ".event.json";
// A spooled event is one scrubbed, size-limited body; anything larger was not written by us.
inline constexpr std::size_t MAX_SPOOL_FILE_BYTES = 1024 * 1024;
inline constexpr mode_t SPOOL_FILE_MODE = 0600;
// Sends waiting for the sender thread. Room for the limiter's largest bursts, a full spool of
// events and a full bucket of log records, so a burst is only cut when the service is slow.
inline constexpr std::size_t MAX_QUEUED_SENDS = 100;

struct PostResult {
  bool delivered = false;  // some HTTP answer arrived, whatever its status
  uint16_t status = 0;
};

// One POST with its own HTTP client and a 2 s limit for the whole request; no retries.
PostResult post_telemetry(const std::string& url, std::string_view public_key, std::string_view content_type,
                          const std::string& body);
// A send is done (its spool copy may go) when it was answered below 500, not with 429 and not
// with a redirect (3xx, never followed).
bool send_is_done(const PostResult& result);

// Spools the event (when there is a spool folder), then posts it to the store endpoint: on the
// calling thread when send_now (fatal events), else as a job of the sender thread.
void send_event(const nlohmann::json& event, bool send_now);
// Deletes the oldest ".event.json" files by modification time until at most 50 remain.
void prune_spool(const std::filesystem::path& spool_dir);

// Sender jobs queued or running (for tests).
std::size_t pending_send_count();
// Waits until no sender job is queued or running, at most `budget`; true when that was reached.
// telemetry_flush() is this with 500 ms.
bool wait_for_sends(std::chrono::milliseconds budget);

}  // namespace launcher
