// The worker started by a starter of the caller's own instead of being
// spawned (xad_settings.h).
#include "xad/detail/worker_starter.h"

#include <unistd.h>

#include <atomic>

#include "xad/xad_settings.h"

namespace {
std::atomic<xadWorkerStarter> g_starter{nullptr};
}

void xadSetWorkerStarter(xadWorkerStarter start)
{
    g_starter.store(start);
}

namespace xad {

bool StartsInProcess()
{
    return g_starter.load() != nullptr;
}

bool StartInProcess(posix::Fd& socket, posix::Fd& progress, pid_t* pid)
{
    xadWorkerStarter start = g_starter.load();
    if (!start)
        return false;
    // The worker is a part of this process now: stopping it closes the
    // socket, which ends its loop; there is no child to signal or reap.
    *pid = start(socket.Release(), progress.Release()) ? getpid() : 0;
    return true;
}

}  // namespace xad
