// A launcher stand-in for the fatal-signal tests, built without sanitizers so that the heap it
// breaks is the system allocator's.
//
//   crash_child crash <folder> <how> [<dsn>]   installs the handlers as the launcher does, then crashes
//   crash_child next-start <folder> <dsn>      the next start: sends what the crash left in the spool

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "local_logs/local_logs.h"
#include "platform/crash.h"
#include "platform/thread.h"
#include "telemetry/telemetry.h"

namespace {

using namespace launcher;

int* volatile nowhere = nullptr;

// A freed chunk in the allocator's unsorted list gets a wild back pointer; the next large request
// follows it while holding the arena lock, so the fault happens inside malloc with that lock held.
[[noreturn]] void fault_inside_malloc() {
  char* chunk = static_cast<char*>(std::malloc(0x500));
  void* volatile guard = std::malloc(0x20);  // keeps the chunk from merging with the top
  (void)guard;
  char* volatile freed = chunk;  // still pointing at the chunk after it is freed
  std::free(chunk);
  reinterpret_cast<void* volatile*>(freed)[1] = reinterpret_cast<void*>(0x10);
  void* volatile large = std::malloc(0x600);
  (void)large;
  std::fprintf(stderr, "the allocator did not fault\n");
  std::_Exit(3);
}

// Heap metadata trampled by an overflow, then an ordinary crash elsewhere.
[[noreturn]] void corrupt_heap_then_fault() {
  char* block = static_cast<char*>(std::malloc(64));
  void* volatile next = std::malloc(64);
  (void)next;
  char* volatile overflow = block;
  std::memset(overflow, 0xA5, 64 + 64);
  *nowhere = 1;
  std::_Exit(3);
}

// Two threads crash at once: one writes its report, the other waits and must not end the process
// before that report is whole.
[[noreturn]] void two_threads_at_once() {
  static std::atomic<int> ready{0};
  auto body = [] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    *nowhere = 2;
  };
  auto a = platform::spawn("", 0, body);
  auto b = platform::spawn("", 0, body);
  for (;;) ::pause();
}

int usage() {
  std::fprintf(stderr, "usage: crash_child crash <folder> <how> [<dsn>] | next-start <folder> <dsn>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string_view mode = argv[1];
  const std::filesystem::path folder = argv[2];
  if (mode == "next-start") {
    telemetry_init_with(argv[3], "tessaly", folder);
    auto spool = telemetry_spool_dir();
    if (!spool) return 4;
    flush_spool(*spool);
    return 0;
  }
  if (mode != "crash") return usage();
  platform::install_fatal_handlers();
  install_crash_handler_in(folder);
  if (argc > 4) telemetry_init_with(argv[4], "tessaly", folder);
  // A second thread, as the launcher always has: with one thread the allocator skips its locks.
  auto idle = platform::spawn("idle", 0, [] {
    for (;;) ::pause();
  });
  const std::string_view how = argv[3];
  if (how == "inside-malloc") fault_inside_malloc();
  if (how == "corrupt-heap") corrupt_heap_then_fault();
  if (how == "two-threads") two_threads_at_once();
  return usage();
}
