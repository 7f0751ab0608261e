#pragma once
// The crash hook chain. A crash (a panic, an exception escaping a thread, std::terminate or a
// fatal signal) runs the installed hook on the crashing thread. Installing a hook means taking
// the current one and installing one that does its work and then calls the taken one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/source_location.h"

namespace launcher::platform {

struct CrashInfo {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::optional<std::string> message;  // absent when the crash carried no text
};

using CrashHook = std::function<void(const CrashInfo&)>;

// Takes the installed hook out, leaving the default one (which prints the crash to stderr).
CrashHook take_crash_hook();
void set_crash_hook(CrashHook hook);
// Runs the installed hook on the calling thread.
void run_crash_hook(const CrashInfo& info);

// Thrown by panic() after the hooks ran, to unwind the thread. Only spawn() and the terminate
// handler should look at it.
struct PanicUnwind {};

// Runs the crash hooks here and then unwinds the calling thread.
[[noreturn]] void panic(std::string message, SourceLocation where = SourceLocation::current());
[[noreturn]] void panic_without_message(SourceLocation where = SourceLocation::current());

// Makes std::terminate and the fatal signals run the hook chain before the process ends.
void install_fatal_handlers();

}  // namespace launcher::platform
