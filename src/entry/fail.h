// The program's fatal exit.
#pragma once

#include "exec/types.h"
#include "intuition/intuition.h"

namespace quillobrandex {

// Disposes of the application object (when given), closes the toolkit
// library and ends the program: with the message as a line on standard
// output and exit code 20, or silently with 0 when there is no message.
[[noreturn]] void Fail(Object* app, CONST_STRPTR message);

}  // namespace quillobrandex
