// Menustrip.mui: a window's menu bar; its children are Menu.mui objects.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <vector>

#include <QPointer>

#include "mui/detail/forward.h"

class QAction;
class QMenuBar;

namespace mui {

struct MenustripState {
    QPointer<QMenuBar> bar;  // owned, though the window shows it
};

QMenuBar* MenuBarOf(Object* strip);
// Every item's action below the strip, so that the window can answer their
// command keys.
std::vector<QAction*> MenuActionsOf(Object* strip);

// Builds a menu strip from a NewMenu table (MUIO_MenustripNM).
Object* MakeMenustrip(const NewMenu* table, IPTR flags);

}  // namespace mui
