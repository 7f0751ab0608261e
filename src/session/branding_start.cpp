#include "session/branding_start.h"

namespace launcher {

// The appearance refresh is not part of this build yet; the window keeps the cached look.
void start_branding_refresh(const WorkerConfig&, const std::shared_ptr<HttpClient>&) {}

}  // namespace launcher
