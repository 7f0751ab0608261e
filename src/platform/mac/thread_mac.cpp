/*
 * Recognises the main thread and names the calling one; pthread_setname_np() takes no thread
 * argument here.
 */
#include <pthread.h>

#include "platform/os_thread.h"
#include "platform/thread.h"

namespace launcher::platform {

bool is_main_thread() { return pthread_main_np() != 0; }

void set_os_thread_name(const std::string& name) { pthread_setname_np(name.c_str()); }

}  // namespace launcher::platform
