// The toolkit's own windows: its about window and its settings window for
// an application.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include "mui/detail/forward.h"

namespace mui {

// MUIM_Application_AboutMUI: opened (or raised) over the reference window.
IPTR OpenToolkitAbout(Object* app, Object* refWindow);
// MUIM_Application_OpenConfigWindow: the list font size and the window
// places, applied at once and stored in the permanent store.
IPTR OpenConfigWindow(Object* app);

}  // namespace mui
