#include "startup/startup.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include "dos/dos.h"
#include "exec/exec.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QBX_FIBER_ANNOTATIONS 1
#endif

namespace {

constexpr int kFailExit = 20;

ULONG g_stackSize = 0;

// A program started without standard streams would otherwise find its
// first opened files under descriptors 0 to 2 and write its output there.
void openStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

ULONG processStackSize()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 0xFFFFFFFFu)
        return 0xFFFFFFFFu;
    return static_cast<ULONG>(limit.rlim_cur);
}

struct Launch {
    StartupEntry entry = nullptr;
    int argc = 0;
    char** argv = nullptr;
    int result = 0;
    ucontext_t caller{};
    ucontext_t callee{};
#if defined(QBX_FIBER_ANNOTATIONS)
    const void* callerBottom = nullptr;
    std::size_t callerSize = 0;
#endif
};

Launch* g_launch = nullptr;

void runOnOwnStack()
{
    Launch* launch = g_launch;
#if defined(QBX_FIBER_ANNOTATIONS)
    __sanitizer_finish_switch_fiber(nullptr, &launch->callerBottom, &launch->callerSize);
#endif
    launch->result = launch->entry(launch->argc, launch->argv);
#if defined(QBX_FIBER_ANNOTATIONS)
    // This stack is left for good: nothing of it is kept.
    __sanitizer_start_switch_fiber(nullptr, launch->callerBottom, launch->callerSize);
#endif
    // Returning resumes `caller` through uc_link.
}

// Runs entry on a fresh stack of `size` bytes with a guard page below it.
bool runWithStack(Launch& launch, std::size_t size)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t body = (size + page - 1) / page * page;
    const std::size_t total = body + page;
    void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    auto* base = static_cast<unsigned char*>(mapping);
    if (mprotect(base, page, PROT_NONE) != 0 || getcontext(&launch.callee) != 0) {
        munmap(mapping, total);
        return false;
    }
    // The stack ends at the top of the mapping and is exactly `size` long.
    launch.callee.uc_stack.ss_sp = base + total - size;
    launch.callee.uc_stack.ss_size = size;
    launch.callee.uc_link = &launch.caller;
    makecontext(&launch.callee, runOnOwnStack, 0);

    g_launch = &launch;
#if defined(QBX_FIBER_ANNOTATIONS)
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, launch.callee.uc_stack.ss_sp, size);
#endif
    swapcontext(&launch.caller, &launch.callee);
#if defined(QBX_FIBER_ANNOTATIONS)
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
    g_launch = nullptr;
    munmap(mapping, total);
    return true;
}

// The text that answers the one argument, or nullptr.
CONST_STRPTR answerFor(int argc, char** argv, const StartupTexts* texts)
{
    if (!texts || argc != 2 || !argv[1])
        return nullptr;
    if (std::strcmp(argv[1], "--help") == 0)
        return texts->usage;
    if (std::strcmp(argv[1], "--version") == 0)
        return texts->version;
    return nullptr;
}

}  // namespace

int StartupRun(int argc, char** argv, StartupEntry entry, ULONG minimumStack, const StartupTexts* texts)
{
    openStandardStreams();
    ExecInstallBreakHandlers();
    if (CONST_STRPTR answer = answerFor(argc, argv, texts)) {
        PutStr(answer);
        return 0;
    }
    SetCommandLine(argc, argv);

    // The program's dos.library calls are made under this handle.
    Library* dos = OpenLibrary("dos.library", 0);
    if (!dos)
        return kFailExit;

    Launch launch;
    launch.entry = entry;
    launch.argc = argc;
    launch.argv = argv;
    ULONG available = processStackSize();
    if (available >= minimumStack) {
        g_stackSize = available;
        launch.result = entry(argc, argv);
    } else {
        g_stackSize = minimumStack;
        if (!runWithStack(launch, minimumStack)) {
            g_stackSize = 0;
            CloseLibrary(dos);
            return kFailExit;
        }
    }
    CloseLibrary(dos);
    return launch.result;
}

ULONG StartupStackSize()
{
    return g_stackSize;
}
