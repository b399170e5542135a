// The start-up code: what runs around the program's main.
#pragma once

#include "exec/types.h"

using StartupEntry = int (*)(int argc, char** argv);

// Prepares the process and runs `entry`, returning its result as the exit
// code:
// - standard input, output and error are open (on /dev/null when the
//   process was started without them);
// - Ctrl-C and SIGTERM raise the task's break signal;
// - the arguments are handed to the argument parser;
// - a dos.library handle is held for the whole run;
// - when the process's stack is smaller than `minimumStack`, entry runs on
//   a stack of exactly that size on the same thread. When that stack
//   cannot be had, entry does not run and the result is 20.
int StartupRun(int argc, char** argv, StartupEntry entry, ULONG minimumStack);

// The size of the stack entry runs on; 0xFFFFFFFF when unlimited.
ULONG StartupStackSize();
