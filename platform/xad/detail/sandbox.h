// The worker's confinement: what the process may still do once it has read
// its start-up files and before it reads a byte of any archive.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/sandbox.h is private to the archive library"
#endif

#include <cstdint>

namespace xad {

// Where the worker finds the directory of the archive it serves at start
// (opened O_PATH), the one place it may read files by name.
constexpr int kDirectoryFd = 5;

// Sanitizer options of every worker of a sanitizer build: absurd
// allocations get null, as from the C library; no leak check runs at the
// end, which would need threads and tracing; and reports need no terminal
// query (colour) nor symbolizer process, which the confined worker cannot
// make: their frames stay module and offset.
constexpr const char* kWorkerSanitizerOptions =
    "allocator_may_return_null=1:detect_leaks=0:color=never:symbolize=0";

struct Confinement {
    int directory = -1;              // reading by name stays possible beneath it; -1: nowhere
    std::uint64_t memoryBytes = 0;   // the most address space it may hold; 0: no limit
};

// Confines the calling process for good, which must have one thread only.
// From here on it can use the descriptors it holds (reading files, sending
// and receiving on the library's socket), manage its own memory and end;
// it cannot create, change or remove files, open files for writing, start
// processes or programs, open sockets, signal or inspect other processes,
// use io_uring, make memory executable (that fails with EPERM), dump core,
// or be traced. Every other system call ends it with SIGSYS. Where the
// kernel offers Landlock, files outside `directory` cannot be opened at
// all and TCP and signals out of the process are refused as well.
// Without a system call filter (an architecture we have no table for, or
// a kernel without one) it keeps the remaining limits. In sanitizer builds
// it may also write to stderr, and grow a file there, for the sanitizer's
// reports.
void Confine(const Confinement& how);

}  // namespace xad
