/*
 * Names the calling thread and recognises the main one, whose kernel thread id equals the process
 * id.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os_thread.h"
#include "platform/thread.h"

namespace launcher::platform {

bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void set_os_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.c_str()); }

}  // namespace launcher::platform
