// exec: resident libraries and task signals.
#pragma once

#include "exec/types.h"

struct Library {
    CONST_STRPTR lib_Name;
    UWORD lib_Version;
    UWORD lib_Revision;
    LONG lib_OpenCnt;
};

// Opens the resident library `name` when its version is at least `version`;
// nullptr when it is absent or older.
Library* OpenLibrary(CONST_STRPTR name, ULONG version);
// Releases one open of the library; nullptr does nothing.
void CloseLibrary(Library* library);

// Task signals. The program has one task; signals may be raised from any
// thread and from a POSIX signal handler.
struct Task;

constexpr ULONG SIGBREAKB_CTRL_C = 12;
constexpr ULONG SIGBREAKF_CTRL_C = 1u << SIGBREAKB_CTRL_C;  // 0x1000
constexpr ULONG SIGBREAKF_CTRL_D = 1u << 13;
constexpr ULONG SIGBREAKF_CTRL_E = 1u << 14;
constexpr ULONG SIGBREAKF_CTRL_F = 1u << 15;

// The calling program's task (there is exactly one); `name` is ignored.
Task* FindTask(CONST_STRPTR name);
// Allocates a free signal bit (16..31) of the task, or the bit asked for;
// -1 when none is free.
BYTE AllocSignal(BYTE signalNum);
void FreeSignal(BYTE signalNum);
// Raises the signals in `signalSet` on `task`.
void Signal(Task* task, ULONG signalSet);
// Sets the signals in `mask` to the bits of `newSignals`; returns the
// signals that were raised before.
ULONG SetSignal(ULONG newSignals, ULONG mask);
// Blocks until one of the signals in `mask` is raised; returns and clears
// those of them that were received.
ULONG Wait(ULONG mask);

// A higher layer (the toolkit) can take over the blocking part of Wait, so
// that it runs its own event dispatcher while it waits. The handler must
// return once SetSignal(0, 0) & mask is non-zero. nullptr restores the
// default blocking wait.
using WaitHandler = void (*)(ULONG mask);
void SetWaitHandler(WaitHandler handler);
// A descriptor that becomes readable whenever a signal is raised; for event
// loops that wait on descriptors. Reading it is done by ExecDrainWakeFd.
int ExecWakeFd();
void ExecDrainWakeFd();

// Long work. A library that keeps the task from its event loop while it
// waits on work of its own (a decoder, a device) calls ExecBusy now and
// then, with how far the work has got. A higher layer (the toolkit)
// registers a hook there that keeps its windows alive meanwhile and may ask
// for the work to stop.
struct BusyReport {
    std::uint64_t done;   // bytes of the current piece of work done so far
    std::uint64_t total;  // its size in bytes; 0 when not known
    ULONG flags;          // BUSYF_...
};
// A new piece of work begins (an entry's data is about to be written): what
// the program set up to say so is to be shown before it starts.
constexpr ULONG BUSYF_BEGIN = 1u << 0;
// The hook answers TRUE to ask for the work to stop.
using BusyHook = BOOL (*)(const BusyReport* report);
// nullptr removes the hook.
void SetBusyHook(BusyHook hook);
// Hands the report to the hook: at once with BUSYF_BEGIN, otherwise at most
// once per display frame (16 ms), so that callers may report as often as
// they like. Only the thread that registered the hook calls it, and never
// from within itself. TRUE when the work should stop: the break signal is
// raised (it stays raised, for the event loop to see) or the hook asked.
BOOL ExecBusy(std::uint64_t done, std::uint64_t total, ULONG flags);

// SIGINT (Ctrl-C in the shell) and SIGTERM raise SIGBREAKF_CTRL_C on the
// task instead of ending the process; the start-up code installs this
// before the program's main runs.
void ExecInstallBreakHandlers();
