#pragma once

namespace launcher {

// The whole launcher run on the main thread; the process exit status is 0 whatever happens.
int run_launcher();

}  // namespace launcher
