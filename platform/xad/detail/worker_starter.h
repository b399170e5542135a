// The library's side of a worker started in this process.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/worker_starter.h is private to the archive library"
#endif

#include <sys/types.h>

#include "posix/fd.h"

namespace xad {

// Whether a starter is set: no executable is needed then.
bool StartsInProcess();

// With a starter set (xadSetWorkerStarter), hands it the worker's ends of
// the socket and the progress page and returns true, with *pid our own
// process id, or 0 when the starter failed. False when none is set: the
// executable is to be spawned.
bool StartInProcess(posix::Fd& socket, posix::Fd& progress, pid_t* pid);

}  // namespace xad
