// A stand-in for the game: it prints its arguments and what the host functions answer, checks
// that the launcher's folder lock is already free, and returns at once.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "game_launch/host_functions.h"

namespace {

// True when this process can take the single-instance lock itself, i.e. the launcher has let go.
bool folder_lock_free() {
  const int fd = ::open(".client.lock", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t Initialize(char** arguments, int32_t count,
                                                                     HostFunctions* host) {
  std::printf("zarn: count=%d\n", count);
  for (int32_t i = 0; i < count; ++i) std::printf("zarn: arg[%d]=%s\n", i, arguments[i]);

  for (HostNoop noop : {host->slot1, host->slot2, host->slot3, host->slot4, host->slot5, host->slot6, host->slot7,
                        host->slot8, host->slot10, host->slot13}) {
    noop();
  }
  uint64_t wide = 0xFFFF'FFFF'FFFF'FFFFull;
  uint32_t narrow = 0xFFFF'FFFFu;
  host->slot11(&wide, &narrow);
  host->slot11(nullptr, nullptr);
  std::printf("zarn: slot9=%d slot11=%llu,%u slot12=%d slot14=%d slot15=%d\n", host->slot9(),
              static_cast<unsigned long long>(wide), narrow, host->slot12(), host->slot14(), host->slot15());
  std::printf("zarn: lock=%s\n", folder_lock_free() ? "free" : "held");
  std::fflush(stdout);
  return 0;
}
