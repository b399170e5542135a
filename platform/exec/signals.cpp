// Task signals: one task, whose received signals live in an atomic word so
// that other threads and POSIX signal handlers can raise them. Raising a
// signal also makes an eventfd readable, which is what a waiting task
// blocks on.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "exec/exec.h"

struct Task {
    std::atomic<ULONG> received{0};
    // Bits 0..15 belong to the system (the break signals among them).
    std::atomic<ULONG> allocated{0x0000FFFFu};
};

namespace {

Task g_task;
std::atomic<int> g_wakeFd{-1};
std::atomic<WaitHandler> g_waitHandler{nullptr};
std::once_flag g_wakeOnce;

static_assert(std::atomic<ULONG>::is_always_lock_free, "signal handlers need a lock-free word");
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need a lock-free descriptor");

int wakeFd()
{
    std::call_once(g_wakeOnce, [] { g_wakeFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
    return g_wakeFd.load();
}

// Async-signal-safe: an atomic load and write(2) only.
void wake()
{
    int fd = g_wakeFd.load();
    if (fd < 0)
        return;
    std::uint64_t one = 1;
    // A full counter is still readable, so a failed write loses nothing.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

void raiseSignals(ULONG signalSet)
{
    if (signalSet == 0)
        return;
    g_task.received.fetch_or(signalSet);
    wake();
}

ULONG take(ULONG mask)
{
    return g_task.received.fetch_and(~mask) & mask;
}

void blockUntilWoken()
{
    pollfd p{wakeFd(), POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        // A signal handler may have raised the signal we wait for.
        if (g_task.received.load() != 0)
            break;
    }
    ExecDrainWakeFd();
}

extern "C" void onBreak(int)
{
    int saved = errno;
    raiseSignals(SIGBREAKF_CTRL_C);
    errno = saved;
}

}  // namespace

Task* FindTask(CONST_STRPTR)
{
    return &g_task;
}

BYTE AllocSignal(BYTE signalNum)
{
    ULONG current = g_task.allocated.load();
    for (;;) {
        int bit = -1;
        if (signalNum >= 0) {
            if (signalNum < 32 && !(current & (1u << signalNum)))
                bit = signalNum;
        } else {
            for (int b = 31; b >= 16; --b)
                if (!(current & (1u << b))) {
                    bit = b;
                    break;
                }
        }
        if (bit < 0)
            return -1;
        if (g_task.allocated.compare_exchange_weak(current, current | (1u << bit))) {
            // A fresh signal starts lowered.
            g_task.received.fetch_and(~(1u << bit));
            return static_cast<BYTE>(bit);
        }
    }
}

void FreeSignal(BYTE signalNum)
{
    // The system's bits are never handed out, so they are never freed.
    if (signalNum < 16 || signalNum > 31)
        return;
    g_task.allocated.fetch_and(~(1u << signalNum));
}

void Signal(Task* task, ULONG signalSet)
{
    if (task != &g_task)
        return;
    raiseSignals(signalSet);
}

ULONG SetSignal(ULONG newSignals, ULONG mask)
{
    ULONG old = g_task.received.load();
    while (!g_task.received.compare_exchange_weak(old, (old & ~mask) | (newSignals & mask))) {
    }
    if (newSignals & mask & ~old)
        wake();
    return old;
}

ULONG Wait(ULONG mask)
{
    // Nothing could ever end a wait for no signal: answer at once rather
    // than hang the task.
    if (mask == 0)
        return 0;
    wakeFd();
    for (;;) {
        if (ULONG got = take(mask))
            return got;
        if (WaitHandler handler = g_waitHandler.load())
            handler(mask);
        else
            blockUntilWoken();
    }
}

void SetWaitHandler(WaitHandler handler)
{
    g_waitHandler.store(handler);
}

int ExecWakeFd()
{
    return wakeFd();
}

void ExecDrainWakeFd()
{
    std::uint64_t count;
    ssize_t n = read(wakeFd(), &count, sizeof count);
    (void)n;  // EAGAIN: nothing was pending
}

void ExecInstallBreakHandlers()
{
    wakeFd();  // the handler must never be the one to create it
    struct sigaction action {};
    action.sa_handler = onBreak;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
