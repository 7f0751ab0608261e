#include <malloc.h>

#include "platform/memory.h"

namespace launcher::platform {

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace launcher::platform
