#pragma once
// Starting the tenant appearance refresh beside the session.

#include <memory>

#include "net/http_client.h"
#include "session/worker.h"

namespace launcher {

// When the configuration carries a branding job, runs the refresh on a thread of its own that
// nobody waits for; it keeps the client alive for as long as it needs it.
void start_branding_refresh(const WorkerConfig& config, const std::shared_ptr<HttpClient>& client);

}  // namespace launcher
