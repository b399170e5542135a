// Menu.mui: one menu of a menu strip; its children are Menuitem.mui objects.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <string>
#include <vector>

#include <QChar>
#include <QPointer>

#include "mui/detail/forward.h"

class QMenu;

namespace mui {

struct MenuState {
    std::string title;
    QChar mnemonic;        // the letter that opens the menu with Alt; null for none
    QPointer<QMenu> menu;  // owned
};

QMenu* MenuOf(Object* menu);
// A title as a menu shows it: exactly its text ('&' marks no key), with
// the first `mnemonic` in it (in either case) marked as the Alt key.
QString MenuTitle(const std::string& title, QChar mnemonic = QChar());
// Gives each menu of a strip, in order, the first letter of its title that
// no menu before it took, so that Alt and that letter open it.
void ChooseMnemonics(const std::vector<Object*>& menus);

}  // namespace mui
