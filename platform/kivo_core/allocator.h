#pragma once
// Process-wide allocator settings of the kivo processes.
#include <string>

namespace kivo_core {

// Keeps freed memory for reuse instead of handing it back to the system after every request.
// glibc maps buffers of 128 KiB and more afresh and returns the free top of a heap once it
// passes 128 KiB, so a request that builds a few MB of answer faults all of it in again (on
// virtual machines a page fault costs microseconds). Buffers up to MMAP_THRESHOLD then come from
// the heaps, and each heap keeps up to TRIM_THRESHOLD free at its top.
//
// It also bounds glibc's per-thread caches at THREAD_CACHE_BLOCKS freed blocks a size (glibc
// keeps 7 of each of 64 sizes, up to about 230 KB a thread). A thread's cache gives nothing back
// while the thread runs: a block of a size the thread seldom takes again stays there, so under
// load the caches of a server's threads fill size after size for tens of minutes, and the heaps
// grow to make up for what they hold.
// glibc reads GLIBC_TUNABLES only from the environment a program is loaded with: when the
// setting (environment, else .env), with the bound added unless it names one, is not what the
// process was loaded with, it starts again in place (same pid, name and arguments) with that,
// when the path it was started by is /proc/self/exe; run through another (the dynamic loader),
// it carries on as loaded and leaves a warning. Call before any thread starts.
void tune_allocator(char** argv);

// The warning tune_allocator left (empty: none), for the log once it is set up.
std::string allocator_warning();

}  // namespace kivo_core
