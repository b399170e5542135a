// Menu.mui: one menu of a menu strip; its children are Menuitem.mui objects.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <string>

#include <QPointer>

#include "mui/detail/forward.h"

class QMenu;

namespace mui {

struct MenuState {
    std::string title;
    QPointer<QMenu> menu;  // owned
};

QMenu* MenuOf(Object* menu);
// A title as a menu shows it: exactly its text ('&' marks no key).
QString MenuTitle(const std::string& title);

}  // namespace mui
