// The program's entry, called by the start-up code.
#pragma once

#include "exec/types.h"
#include "startup/startup.h"

namespace quillobrandex {

// The stack the program needs; the start-up code provides it.
extern const ULONG MinimumStack;
// The usage and version texts that the start-up code prints for "--help"
// and "--version".
extern const StartupTexts ProgramTexts;

// Opens the system libraries, parses "INPUT/A", runs the application and
// closes everything again. 0, or 20 when the application could not be made.
int main(int argc, char** argv);

}  // namespace quillobrandex
