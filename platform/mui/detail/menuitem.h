// Menuitem.mui: an entry of a menu, a separator line, or, with children of
// its own, a submenu.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <string>

#include <QKeySequence>
#include <QPointer>

#include "mui/detail/forward.h"

class QAction;
class QMenu;

namespace mui {

struct MenuitemState {
    IPTR title = 0;  // the text, or NM_BARLABEL
    std::string titleText;
    std::string shortcut;
    std::string spareKey;  // a second command key, one that every keyboard layout has
    IPTR trigger = 0;
    QPointer<QAction> action;  // owned
    QPointer<QMenu> submenu;   // owned, made for the first child item
};

QAction* MenuitemActionOf(Object* item);
// Gives the item a second command key beside its own ("" for none).
void SetSpareKey(Object* item, const std::string& key);
// A command key as Ctrl+key: the key's character (8-bit, or UTF-8) taken
// as its upper-case Qt key, so "o" and "O" are Ctrl+O and 0xDF is Ctrl+ß.
QKeySequence CommandKey(const std::string& key);

}  // namespace mui
