#include "xad/detail/worker_thread.h"

#include <sys/mman.h>

#include <mutex>
#include <thread>
#include <vector>

#include "posix/fd.h"
#include "xad/detail/protocol.h"
#include "xad/detail/service.h"

namespace xad {
namespace {

std::mutex g_lock;
std::vector<std::thread> g_threads;

void Serve(posix::Fd socket, posix::Fd page)
{
    void* mapped = mmap(nullptr, sizeof(proto::ProgressPage), PROT_READ | PROT_WRITE, MAP_SHARED, page.get(), 0);
    page.Reset();
    auto* progress = mapped == MAP_FAILED ? nullptr : static_cast<proto::ProgressPage*>(mapped);
    {
        Channel channel(socket.get());
        Service service(channel, progress);
        service.Run();
    }
    if (progress)
        munmap(progress, sizeof(proto::ProgressPage));
}

}  // namespace

bool StartWorkerThread(int socket, int progress)
{
    posix::Fd ownSocket(socket);
    posix::Fd ownPage(progress);
    std::lock_guard<std::mutex> guard(g_lock);
    try {
        g_threads.emplace_back(Serve, std::move(ownSocket), std::move(ownPage));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void JoinWorkerThreads()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        threads.swap(g_threads);
    }
    for (std::thread& t : threads)
        t.join();
}

}  // namespace xad
