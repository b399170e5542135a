// The application: object tree, notifications and the event loop.
#pragma once

#include "exec/types.h"

namespace quillobrandex {

// Builds the user interface, lists the archive named by args[0] when args
// is given, runs the event loop and tears everything down again. 1 after a
// normal run, 0 when the application object cannot be created.
LONG RunApplication(IPTR* args);

}  // namespace quillobrandex
