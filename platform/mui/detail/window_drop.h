// Files dropped on an AppWindow from a file manager: the path of the first
// local file goes through the input queue as MUIA_Window_DroppedPath.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include "mui/detail/forward.h"

class QWidget;

namespace mui {

// Makes the window's widget, and every widget already in it, take file
// drops for the window object. Other drags are left to the widgets, as
// before: text still drops into a string gadget.
void AcceptFileDrops(Object* window, QWidget* widget);

}  // namespace mui
