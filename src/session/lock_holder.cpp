#include "session/lock_holder.h"

#include <utility>

#include "platform/file_lock.h"

namespace launcher {

LockHolder::LockHolder(int fd) : fd_(fd >= 0 ? std::optional<int>(fd) : std::nullopt) {}

LockHolder::~LockHolder() { release(); }

std::optional<int> LockHolder::take() {
  std::optional<int> taken;
  // A descriptor is a plain number: it can always be handed out, poisoned or not.
  fd_.update_even_if_poisoned([&](std::optional<int>& fd) { taken = std::exchange(fd, std::nullopt); });
  return taken;
}

void LockHolder::release() {
  if (const auto fd = take()) platform::close_descriptor(*fd);
}

}  // namespace launcher
