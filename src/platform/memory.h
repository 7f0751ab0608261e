#pragma once
// How the process gives back memory its allocator no longer uses. A run of tens of thousands of
// small packages starts two dozen threads that each allocate and free buffers and texts for every
// package; left to itself the allocator keeps the pages of what they freed.
//
// The allocator's own bounds are left as they are: a fixed bound for giving large blocks mappings of
// their own made every such block (a growing list body, the window's driver buffers) fault its pages
// in afresh, and bought nothing once each download thread kept its one body buffer.

namespace launcher::platform {

// Hands the pages of freed memory the allocator still holds back to the system: after a step
// that freed much (the file list, a run's workers), so the next step does not add to it.
void release_free_memory();

}  // namespace launcher::platform
