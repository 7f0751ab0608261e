#include "platform/memory.h"

namespace launcher::platform {

// The system allocator serves large blocks from their own regions and returns freed pages itself.
void settle_allocator() {}

void release_free_memory() {}

}  // namespace launcher::platform
