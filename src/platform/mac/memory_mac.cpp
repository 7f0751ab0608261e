#include "platform/memory.h"

namespace launcher::platform {

// The system allocator returns freed pages itself.
void release_free_memory() {}

}  // namespace launcher::platform
