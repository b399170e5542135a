// quillobrandex-xadworker: the archive library's decoding process. It reads
// archives from descriptors that the library hands over and sends back what
// it decodes; it writes nothing itself.
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "xad/detail/protocol.h"
#include "xad/detail/sandbox.h"
#include "xad/detail/service.h"

#ifdef __SANITIZE_ADDRESS__
// Hostile archives ask for absurd allocations: a sanitizer build answers them
// with null, as the C library does, instead of ending the worker.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

// A decoder fed a hostile archive may ask for more memory than the machine
// has; it gets a failed allocation instead of pushing the whole desktop into
// swap. Half the machine's memory, and never less than 2 GiB, covers every
// real dictionary size. (Sanitizer builds reserve their shadow memory as
// data, so they go without.)
void LimitMemory()
{
#ifndef __SANITIZE_ADDRESS__
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    rlim_t half = pages > 0 && pageSize > 0 ? static_cast<rlim_t>(pages) * static_cast<rlim_t>(pageSize) / 2 : 0;
    rlim_t floor = rlim_t{2} << 30;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = half > floor ? half : floor;
    (void)setrlimit(RLIMIT_DATA, &limit);  // without it the worker only risks more
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace xad;
    if (argc < 3 || std::strcmp(argv[1], proto::kWorkerArgument) != 0) {
        std::fputs("quillobrandex-xadworker: started by the archive library only\n", stderr);
        return 2;
    }
    // End with the program that started us, even when stuck in a decoder.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(std::atol(argv[2])))
        return 0;
    close_range(proto::kProgressFd + 1, ~0u, 0);
    signal(SIGPIPE, SIG_IGN);

    // Names reach us as bytes; a UTF-8 locale keeps libarchive from
    // mangling the UTF-8 ones it converts. The time zone is read once here.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "C.utf8");
    tzset();

    auto* progress = static_cast<proto::ProgressPage*>(
        mmap(nullptr, sizeof(proto::ProgressPage), PROT_READ | PROT_WRITE, MAP_SHARED, proto::kProgressFd, 0));
    if (progress == MAP_FAILED)
        progress = nullptr;
    close(proto::kProgressFd);

    // Every archive read frees what the last one built and builds the same
    // again: keeping freed memory for reuse, instead of handing it back to
    // the system and faulting it in anew, saves a good part of a listing.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    LimitMemory();
    EnterSandbox();
    Channel channel(proto::kSocketFd);
    Service service(channel, progress);
    service.Run();
    return 0;
}
