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

// SIGINT (Ctrl-C in the shell) and SIGTERM raise SIGBREAKF_CTRL_C on the
// task instead of ending the process; the start-up code installs this
// before the program's main runs.
void ExecInstallBreakHandlers();
