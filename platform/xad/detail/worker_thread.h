// The worker's loop on a thread of the calling process, for tests and tools
// that decode in their own process (xadSetWorkerStarter).
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/worker_thread.h is private to the archive library"
#endif

namespace xad {

// A starter for xadSetWorkerStarter: serves the library on `socket` from a
// new thread, as the worker executable does, with the progress counter on
// the page of `progress`. The caller keeps a UTF-8 locale, as the worker
// sets one for itself.
bool StartWorkerThread(int socket, int progress);

// Waits for every thread StartWorkerThread began; each ends when the
// library stops its worker (xadStopWorker closes the socket).
void JoinWorkerThreads();

}  // namespace xad
