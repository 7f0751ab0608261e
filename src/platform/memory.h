#pragma once
// How the process's allocator keeps the memory it was given back. A run of tens of thousands of
// small packages starts two dozen threads that each allocate and free buffers and texts for every
// package; left to itself the allocator keeps what they freed, and a buffer it carved out of a
// thread's heap is resident as far as anything ever wrote into it.

namespace launcher::platform {

// Once, before any thread starts: large buffers get pages of their own, given back when freed and
// resident only as far as they are written, and a thread's heap gives back what it no longer uses.
void settle_allocator();

// Hands the pages of freed memory the allocator still holds back to the system: after a step
// that freed much (the file list, a run's workers), so the next step does not add to it.
void release_free_memory();

}  // namespace launcher::platform
