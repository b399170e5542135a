// Long work: the hook a higher layer registers, called while a library
// waits on work of its own.
#include <atomic>
#include <chrono>
#include <thread>

#include "exec/exec.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrame = std::chrono::milliseconds(16);

struct Hook {
    std::atomic<BusyHook> hook{nullptr};
    std::atomic<std::thread::id> owner{};  // the thread that registered it: the toolkit's
    // Touched by the owner alone.
    Clock::time_point last{};
    bool inside = false;
};

Hook& Registered()
{
    static Hook hook;
    return hook;
}

bool BreakRaised()
{
    return (SetSignal(0, 0) & SIGBREAKF_CTRL_C) != 0;
}

}  // namespace

void SetBusyHook(BusyHook hook)
{
    Hook& h = Registered();
    h.owner.store(std::this_thread::get_id());
    h.last = {};
    h.hook.store(hook);
}

BOOL ExecBusy(std::uint64_t done, std::uint64_t total, ULONG flags)
{
    Hook& h = Registered();
    // Reports from other threads, or from work the hook itself started, go
    // no further: the hook's windows belong to its thread alone.
    BusyHook hook = h.hook.load();
    if (!hook || std::this_thread::get_id() != h.owner.load() || h.inside)
        return BreakRaised() ? TRUE : FALSE;
    const Clock::time_point now = Clock::now();
    if (!(flags & BUSYF_BEGIN) && now - h.last < kFrame)
        return BreakRaised() ? TRUE : FALSE;
    h.last = now;
    h.inside = true;
    const BusyReport report{done, total, flags};
    const bool stop = hook(&report) != FALSE;
    h.inside = false;
    return stop || BreakRaised() ? TRUE : FALSE;
}
