// quillobrandex-xadworker: the archive library's decoding process. It reads
// archives from descriptors that the library hands over and sends back what
// it decodes; it writes nothing itself, and confines itself (sandbox.h)
// before it reads a byte of them.
//
// Started as: quillobrandex-xadworker <protocol> <parent pid> <memory bytes>,
// with the library's socket, the progress page and the archive's directory
// at the descriptors protocol.h and sandbox.h name.
#include <iconv.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "xad/detail/protocol.h"
#include "xad/detail/sandbox.h"
#include "xad/detail/service.h"

#ifdef __SANITIZE_ADDRESS__
// For a worker started by hand; the library passes the same options, and
// its bound on allocations, in the environment, which takes precedence.
extern "C" const char* __asan_default_options()
{
    return xad::kWorkerSanitizerOptions;
}
#endif

namespace {

// Converters for the code pages archives state their names in (LHA's
// code-page headers, libarchive's readers), loaded before the worker is
// confined: afterwards it can neither open their modules nor map code. Each
// stays open, which keeps its module loaded for every later iconv_open.
void LoadNameConverters()
{
    static const char* const kCodePages[] = {
        "ISO-8859-1", "CP437",  "CP737",  "CP775",  "CP850",  "CP852",  "CP855",  "CP857",
        "CP858",      "CP860",  "CP861",  "CP862",  "CP863",  "CP864",  "CP865",  "CP866",
        "CP869",      "CP874",  "CP932",  "CP936",  "CP949",  "CP950",  "CP1250", "CP1251",
        "CP1252",     "CP1253", "CP1254", "CP1255", "CP1256", "CP1257", "CP1258", "CP1361",
    };
    for (const char* page : kCodePages)
        (void)iconv_open("UTF-8", page);  // one the system lacks stays unavailable
}

// The archive's directory handed over at start, or -1.
int ArchiveDirectory()
{
    struct stat st {};
    if (fstat(xad::kDirectoryFd, &st) == 0 && S_ISDIR(st.st_mode))
        return xad::kDirectoryFd;
    close(xad::kDirectoryFd);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace xad;
    if (argc < 4 || std::strcmp(argv[1], proto::kWorkerArgument) != 0) {
        std::fputs("quillobrandex-xadworker: started by the archive library only\n", stderr);
        return 2;
    }
    // End with the program that started us, even when stuck in a decoder.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(std::atol(argv[2])))
        return 0;
    static_assert(kDirectoryFd == proto::kProgressFd + 1);
    close_range(kDirectoryFd + 1, ~0u, 0);
    signal(SIGPIPE, SIG_IGN);

    // Names reach us as bytes; a UTF-8 locale keeps libarchive from
    // mangling the UTF-8 ones it converts. The time zone is read once here.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "C.utf8");
    tzset();
    LoadNameConverters();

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
    Confinement confinement;
    confinement.directory = ArchiveDirectory();
    confinement.memoryBytes = std::strtoull(argv[3], nullptr, 10);
    Confine(confinement);
    Channel channel(proto::kSocketFd);
    // The archive's directory stays open: the volumes of a set are read there.
    Service service(channel, progress, confinement.directory);
    service.Run();
    return 0;
}
