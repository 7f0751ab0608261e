#pragma once
// Private to the platform module: what differs per system about threads.

#include <string>

namespace launcher::platform {

void set_os_thread_name(const std::string& name);

}  // namespace launcher::platform
