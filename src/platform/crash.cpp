#include "platform/crash.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/thread.h"

namespace launcher::platform {

namespace {

void default_hook(const CrashInfo& info) {
  std::string text = "thread '" + current_thread_name() + "' panicked at " + info.file + ":" +
                     std::to_string(info.line) + ":" + std::to_string(info.column);
  if (info.message) text += ":\n" + *info.message;
  std::fprintf(stderr, "%s\n", text.c_str());
}

std::mutex hook_mutex;
std::shared_ptr<const CrashHook> installed_hook;

// Set while the hooks run for the current thread's crash, so the terminate handler does not run
// them a second time for a panic that unwound out of main().
thread_local bool hooks_ran_for_panic = false;

}  // namespace

CrashHook take_crash_hook() {
  std::lock_guard lock(hook_mutex);
  std::shared_ptr<const CrashHook> taken = std::move(installed_hook);
  installed_hook.reset();
  if (!taken) return default_hook;
  return *taken;
}

void set_crash_hook(CrashHook hook) {
  auto shared = std::make_shared<const CrashHook>(std::move(hook));
  std::lock_guard lock(hook_mutex);
  installed_hook = std::move(shared);
}

void run_crash_hook(const CrashInfo& info) {
  std::shared_ptr<const CrashHook> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = installed_hook;
  }
  if (hook && *hook) {
    (*hook)(info);
  } else {
    default_hook(info);
  }
}

void panic(std::string message, SourceLocation where) {
  run_crash_hook(CrashInfo{where.file_name(), where.line(), where.column(), std::move(message)});
  hooks_ran_for_panic = true;
  throw PanicUnwind{};
}

void panic_without_message(SourceLocation where) {
  run_crash_hook(CrashInfo{where.file_name(), where.line(), where.column(), std::nullopt});
  hooks_ran_for_panic = true;
  throw PanicUnwind{};
}

namespace {

std::atomic<bool> fatal_in_progress{false};

void on_terminate() {
  if (!hooks_ran_for_panic && !fatal_in_progress.exchange(true)) {
    std::optional<std::string> message;
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
    } else {
      message = "terminate called without an active exception";
    }
    run_crash_hook(CrashInfo{"<terminate>", 0, 0, message});
  }
  std::abort();
}

void on_fatal_signal(int sig) {
  if (!fatal_in_progress.exchange(true)) {
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGILL ? "SIGILL" : "SIGFPE";
    run_crash_hook(CrashInfo{"<signal>", 0, 0, std::string("fatal signal ") + name});
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void install_fatal_handlers() {
  std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace launcher::platform
