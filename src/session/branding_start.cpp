/*
 * Packs the settings, a reporter on the session and the shared client into one job and moves it
 * onto a separate thread that runs the refresh.
 */
#include "session/branding_start.h"

#include "branding/refresh.h"
#include "platform/thread.h"
#include "session/update_reporters.h"

namespace launcher {

namespace {
constexpr std::size_t BRANDING_THREAD_STACK = 2 * 1024 * 1024;
}

void start_branding_refresh(const WorkerConfig& config, const std::shared_ptr<HttpClient>& client) {
  // A session run without a window passes no job, so it ends here.
  if (!config.branding_job) return;
  // A missing result holder is replaced by a fresh one, so the job's pointer is never null.
  BrandingJob job{config.base_url,
                  config.game_dir,
                  *config.branding_job,
                  std::make_shared<SessionBrandingReporter>(config.session),
                  client,
                  config.branding_result ? config.branding_result : std::make_shared<BrandingResult>()};
  // Dropping the handle detaches the thread: the session never waits for the tenant's look.
  (void)platform::spawn("branding", BRANDING_THREAD_STACK,
                        [job = std::move(job)]() mutable { refresh_branding(std::move(job)); });
}

}  // namespace launcher
