#include "telemetry/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/file.h"
#include "platform/thread.h"
#include "telemetry/config.h"
#include "telemetry/spool.h"
#include "telemetry/telemetry.h"
#include "telemetry/wire.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr long POST_TIME_LIMIT_MS = 2000;
constexpr auto FLUSH_BUDGET = std::chrono::milliseconds(500);

// The one sender thread and its jobs. Jobs run in the order they were queued, outside the lock.
struct SenderQueue {
  std::mutex mutex;
  std::condition_variable work_ready;  // a job was queued
  std::condition_variable idle;        // nothing queued and nothing running
  std::deque<std::function<void()>> jobs;
  bool running = false;         // the sender is inside a job
  bool thread_started = false;  // a sender thread exists (or is being started)
};

// Never destroyed: the detached sender may still wait on it, or run a job, while the process
// runs its static destructors at exit.
SenderQueue& sender_queue() {
  static auto* queue = new SenderQueue();
  return *queue;
}

void start_sender_thread(SenderQueue& queue);

// Only runs when a job leaves the sender by an exception or a panic (spawn has run the crash hooks
// for it by then): the thread ends, so the queue gets a new one for the jobs still waiting.
struct SenderExit {
  SenderQueue& queue;
  ~SenderExit() {
    bool restart = false;
    {
      std::lock_guard lock(queue.mutex);
      queue.running = false;
      restart = !queue.jobs.empty();
      queue.thread_started = restart;
      if (!restart) queue.idle.notify_all();
    }
    if (restart) start_sender_thread(queue);
  }
};

void run_sender(SenderQueue& queue) {
  SenderExit on_exit{queue};
  std::unique_lock lock(queue.mutex);
  for (;;) {
    queue.work_ready.wait(lock, [&] { return !queue.jobs.empty(); });
    std::function<void()> job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    queue.running = true;
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    queue.running = false;
    if (queue.jobs.empty()) queue.idle.notify_all();
  }
}

void start_sender_thread(SenderQueue& queue) {
  bool started = false;
  try {
    // Dropping the handle detaches the thread: it waits for jobs until the process ends.
    started = platform::spawn("telemetry-sender", 0, [&queue] { run_sender(queue); }).started();
  } catch (...) {
  }
  if (started) return;
  // Without a thread the queued sends are skipped; spooled events wait for the next start.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue.mutex);
    dropped.swap(queue.jobs);
    queue.thread_started = false;
    queue.idle.notify_all();
  }
}

// The answer's body is not wanted: stop the transfer at its first byte.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

// Only regular files: a link or a FIFO planted under a spool name is neither read nor sent.
std::vector<fs::path> list_spool_files(const fs::path& dir, std::error_code& ec) {
  return list_plain_files(dir, SPOOL_SUFFIX, ec);
}

}  // namespace

PostResult post_telemetry(const std::string& url, std::string_view public_key, std::string_view content_type,
                          const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {};
  const std::string content_type_header = "Content-Type: " + std::string(content_type);
  const std::string auth_header = "X-Sentry-Auth: " + sentry_auth_text(public_key);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, content_type_header.c_str());
  headers = curl_slist_append(headers, auth_header.c_str());
  // Without this curl would hold bodies over 1 KiB back for a "100 Continue" that eats the budget.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, POST_TIME_LIMIT_MS);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, refuse_body);

  curl_easy_perform(curl);
  // Any status line counts as an answer, even when the transfer failed afterwards.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (status <= 0 || status > 65535) return {};
  return PostResult{true, static_cast<uint16_t>(status)};
}

// A redirect is not followed (the event would go to an address the project did not name), so it
// did not reach the service: the spool copy stays.
bool send_is_done(const PostResult& result) {
  const bool redirected = result.status >= 300 && result.status < 400;
  return result.delivered && !redirected && result.status < 500 && result.status != 429;
}

void prune_spool(const fs::path& spool_dir) {
  std::error_code ec;
  std::vector<fs::path> files = list_spool_files(spool_dir, ec);
  if (files.size() <= MAX_SPOOL_FILES) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> dated;
  dated.reserve(files.size());
  for (auto& file : files) {
    std::error_code time_ec;
    fs::file_time_type time = fs::last_write_time(file, time_ec);
    if (time_ec) time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    dated.emplace_back(time, std::move(file));
  }
  std::sort(dated.begin(), dated.end());
  for (std::size_t i = 0; i + MAX_SPOOL_FILES < dated.size(); ++i) {
    std::error_code remove_ec;
    fs::remove(dated[i].second, remove_ec);
  }
}

void send_event(const nlohmann::json& event, bool send_now) {
  const TelemetryConfig* config = telemetry_config();
  if (config == nullptr) return;
  std::string text = json_text(event);

  std::optional<fs::path> spool_file;
  if (config->spool_dir) {
    // The file is named by a fresh id, not the event's, so a re-sent event never overwrites.
    spool_file = *config->spool_dir / (new_event_id() + std::string(SPOOL_SUFFIX));
    // Private to this user, and never through a link someone else planted under the fresh name.
    (void)write_spool_file(*spool_file, text);
    prune_spool(*config->spool_dir);
  }

  auto job = [config, text = std::move(text), spool_file] {
    const PostResult result = post_telemetry(config->store_url, config->public_key, "application/json", text);
    if (send_is_done(result) && spool_file) {
      std::error_code ec;
      fs::remove(*spool_file, ec);
    }
  };
  if (send_now) {
    job();
  } else {
    start_sender(std::move(job));
  }
}

void start_sender(std::function<void()> job) {
  if (!telemetry_enabled()) return;
  SenderQueue& queue = sender_queue();
  bool start_thread = false;
  {
    std::lock_guard lock(queue.mutex);
    // A full queue drops the new job. A dropped event still has its spool copy (written before it
    // was queued) and goes out with flush_spool at the next start; a dropped log record is lost.
    if (queue.jobs.size() >= MAX_QUEUED_SENDS) return;
    queue.jobs.push_back(std::move(job));
    start_thread = !queue.thread_started;
    queue.thread_started = true;
  }
  if (start_thread) {
    start_sender_thread(queue);
  } else {
    queue.work_ready.notify_one();
  }
}

std::size_t pending_send_count() {
  SenderQueue& queue = sender_queue();
  std::lock_guard lock(queue.mutex);
  return queue.jobs.size() + (queue.running ? 1 : 0);
}

bool wait_for_sends(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  SenderQueue& queue = sender_queue();
  std::unique_lock lock(queue.mutex);
  return queue.idle.wait_until(lock, deadline, [&] { return queue.jobs.empty() && !queue.running; });
}

void telemetry_flush() {
  // Jobs still queued or running afterwards go on in the background; their events stay spooled
  // until a send of them is done.
  (void)wait_for_sends(FLUSH_BUDGET);
}

void flush_spool(const fs::path& spool_dir) {
  const TelemetryConfig* config = telemetry_config();
  if (config == nullptr) return;
  // Reports a fatal signal left behind become events first, so they go out in this round.
  spool_signal_crashes(spool_dir);
  std::error_code ec;
  std::vector<fs::path> files = list_spool_files(spool_dir, ec);
  if (ec) return;
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto text =
        platform::read_whole_file(file, MAX_SPOOL_FILE_BYTES, platform::File::READ_ONLY | platform::File::NO_FOLLOW);
    if (!text) continue;
    const PostResult result = post_telemetry(config->store_url, config->public_key, "application/json", *text);
    if (!send_is_done(result)) return;  // the service is unwell: keep the rest for the next start
    std::error_code remove_ec;
    fs::remove(file, remove_ec);
  }
}

}  // namespace launcher
