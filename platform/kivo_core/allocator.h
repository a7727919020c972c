#pragma once
// Process-wide allocator settings of the kivo processes.

namespace kivo_core {

// Keeps freed memory for reuse instead of handing it back to the system after every request.
// glibc maps buffers of 128 KiB and more afresh and returns the free top of a heap once it
// passes 128 KiB, so a request that builds a few MB of answer faults all of it in again (on
// virtual machines a page fault costs microseconds). Buffers up to MMAP_THRESHOLD then come from
// the heaps, and each heap keeps up to TRIM_THRESHOLD free at its top. Call once at start-up.
void tune_allocator();

}  // namespace kivo_core
