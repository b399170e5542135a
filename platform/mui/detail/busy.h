// The toolkit's part in long work of the program's (exec's busy hook).
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include "exec/exec.h"

namespace mui::busy {

// The hook: paints the texts set since their last paint, shows a long
// entry's progress, lets Qt repaint and answer the window manager, and asks
// the work to stop when a quit is queued. What the user does to the windows
// meanwhile is held, to be handed on by Settle.
BOOL Hook(const BusyReport* report);

// The work has ended (the toolkit's input is handled again): the gauge goes,
// and the input held during the work reaches the windows, in order.
void Settle();

}  // namespace mui::busy
