// The program's entry, called by the start-up code.
#pragma once

#include "exec/types.h"

namespace quillobrandex {

// The stack the program needs; the start-up code provides it.
extern const ULONG MinimumStack;

// Opens the system libraries, parses "INPUT/A", runs the application and
// closes everything again. 0, or 20 when the application could not be made.
int main(int argc, char** argv);

}  // namespace quillobrandex
