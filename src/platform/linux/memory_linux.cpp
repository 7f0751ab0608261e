#include <malloc.h>

#include "platform/memory.h"

namespace launcher::platform {

namespace {
// glibc serves larger requests from their own mappings. Left alone it raises that bound to the size
// of every such block freed, up to 32 MiB, after which the 256 KiB buffers of the download and
// unpacking threads come out of the threads' heaps and stay resident after they are freed.
constexpr int OWN_MAPPING_FROM = 128 * 1024;
}  // namespace

// Fixing the bound also fixes the trim threshold (128 KiB), so a heap's free top is given back.
void settle_allocator() { (void)mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_FROM); }

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace launcher::platform
