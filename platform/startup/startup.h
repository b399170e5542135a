// The start-up code: what runs around the program's main.
#pragma once

#include "exec/types.h"

using StartupEntry = int (*)(int argc, char** argv);

// What the start-up code answers itself, as a Linux program does: with
// "--help" or "--version" as the one argument it prints `usage` or
// `version` on standard output and ends with 0, and entry does not run. A
// file of that name is reached as "./--help".
struct StartupTexts {
    CONST_STRPTR usage;
    CONST_STRPTR version;
};

// Prepares the process and runs `entry`, returning its result as the exit
// code:
// - standard input, output and error are open (on /dev/null when the
//   process was started without them);
// - Ctrl-C and SIGTERM raise the task's break signal;
// - the arguments are handed to the argument parser;
// - a dos.library handle is held for the whole run;
// - when the process's stack is smaller than `minimumStack`, entry runs on
//   a stack of exactly that size on the same thread. When that stack
//   cannot be had, entry does not run and the result is 20;
// - with `texts`, "--help" and "--version" are answered as above.
int StartupRun(int argc, char** argv, StartupEntry entry, ULONG minimumStack,
               const StartupTexts* texts = nullptr);

// The size of the stack entry runs on; 0xFFFFFFFF when unlimited.
ULONG StartupStackSize();
