// xadmaster: settings of the library's worker process, for tests and tools.
#pragma once

// How long the worker may go without progress (new input read, output
// decoded) before the call ends with XADERR_TIMEOUT and the worker is
// stopped. 0 or less restores the default of 5000 ms.
void xadSetWorkerTimeout(int milliseconds);
int xadWorkerTimeout();

// The worker executable to start; nullptr restores the lookup: beside the
// running program, then in the build tree. Takes effect when the next worker
// starts.
void xadSetWorkerPath(const char* path);

// The most memory the worker may take, in bytes (64 MiB at least): a
// decoder that asks for more gets a failed allocation, and the call an
// error, instead of the machine's memory. 0 restores the default: half the
// machine's memory, at most 4 GiB. Sanitizer builds bound each single
// allocation by it instead. Takes effect when the next worker starts.
void xadSetWorkerMemoryLimit(unsigned long long bytes);
unsigned long long xadWorkerMemoryLimit();

// The free space that writing entries leaves on the output's file system:
// a write that would go below it fails with XADERR_DISKFULL. Below 0
// restores the default, the smaller of 256 MB and 1% of the file system;
// 0 sets no margin.
void xadSetFreeSpaceMargin(long long bytes);
long long xadFreeSpaceMargin();

// The process id of the running worker, or 0 when none runs.
int xadWorkerPid();

// Stops the worker and forgets the cached archive; the next call starts
// afresh.
void xadStopWorker();

// Starts the worker on `socket` and `progress` (its ends of the library's
// socket and progress page, the starter's to close) instead of spawning the
// executable: false when it could not. nullptr restores spawning. Takes
// effect when the next worker starts. For tests and tools that want the
// decoders in their own process, where their sanitizers see them; such a
// worker runs unconfined, and xadWorkerPid() names the calling process.
using xadWorkerStarter = bool (*)(int socket, int progress);
void xadSetWorkerStarter(xadWorkerStarter start);
