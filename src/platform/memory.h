#pragma once
// How the process gives back memory its allocator no longer uses. A run of tens of thousands of
// small packages starts two dozen threads that each allocate and free buffers and texts for every
// package; left to itself the allocator keeps the pages of what they freed.
//
// The allocator's bound for giving large blocks mappings of their own is fixed only once the
// window's first frame is up: set before it, every large block of the window's drivers faulted its
// pages in afresh.

namespace launcher::platform {

// Large blocks (the unpacking and download threads' buffers) get mappings of their own, given back
// when freed and resident only as far as they are written, and a thread's heap gives back its free
// top. Called once the window's first frame is shown (or at once without a window).
void settle_allocator();

// Hands the pages of freed memory the allocator still holds back to the system: after a step
// that freed much (the file list, a run's workers), so the next step does not add to it.
void release_free_memory();

}  // namespace launcher::platform
