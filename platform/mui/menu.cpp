// Menu.mui over a QMenu.
#include "mui/detail/menu.h"

#include <set>

#include <QMenu>

#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/family.h"
#include "mui/detail/menuitem.h"
#include "mui/detail/runtime.h"

namespace mui {

namespace {

// Keeps a menu's title as the program gave it and shows it on a QMenu in Qt's form. New builds the
// menu from the family's children, and later members come in through the same Attach.
// ChooseMnemonics looks at several menus together and gives each its own letter, which MenuTitle
// then marks whenever the title is set.
void SetTitle(Object*, MenuState& s, IPTR v)
{
    auto* text = reinterpret_cast<const char*>(v);
    s.title = text ? text : "";
    if (s.menu)
        s.menu->setTitle(MenuTitle(s.title, s.mnemonic));
}

const Attribute<MenuState> kAttributes[] = {
    {MUIA_Menu_Title, kISG, SetTitle,
     [](Object*, MenuState& s) -> IPTR { return reinterpret_cast<IPTR>(s.title.c_str()); }},
};

void Attach(MenuState& s, Object* child)
{
    // Children without an action are passed over.
    if (QAction* action = MenuitemActionOf(child))
        s.menu->addAction(action);
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    Object* obj = NewMenuLevel(cl, trueClass, msg);
    if (!obj)
        return 0;
    auto* state = new MenuState;
    Slot<MenuState>(cl, obj) = state;
    // Made before the attributes are applied, so that SetTitle has a menu to put the title on.
    state->menu = new QMenu;
    ApplyAttributes<MenuState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);
    for (Object* child : FamilyOf(obj)->children)
        Attach(*state, child);
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    MenuState* state = Slot<MenuState>(cl, obj);
    // A guarded pointer taken out of the record outlives it, and turns null if the menu is deleted
    // along the way.
    QPointer<QMenu> menu = state ? state->menu : nullptr;
    delete state;
    Slot<MenuState>(cl, obj) = nullptr;
    IPTR result = DoSuperMethodA(cl, obj, msg);  // the items first
    delete menu.data();
    return result;
}

}  // namespace

QMenu* MenuOf(Object* menu)
{
    MenuState* s = StateOf<MenuState>(ClassKind::Menu, menu);
    return s ? s->menu.data() : nullptr;
}

QString MenuTitle(const std::string& title, QChar mnemonic)
{
    QString text;
    // Without a mnemonic the title counts as marked already, so no letter gets one.
    bool marked = mnemonic.isNull();
    for (QChar c : FromBytes(title)) {
        if (!marked && c.toUpper() == mnemonic.toUpper()) {
            text += QLatin1Char('&');
            marked = true;
        }
        text += c;
        // Qt reads a single ampersand as a mark, so a literal one is doubled: "Save & Quit" with Q
        // becomes "Save && &Quit".
        if (c == QLatin1Char('&'))
            text += c;
    }
    return text;
}

void ChooseMnemonics(const std::vector<Object*>& menus)
{
    std::set<char16_t> taken;
    for (Object* obj : menus) {
        MenuState* s = StateOf<MenuState>(ClassKind::Menu, obj);
        if (!s)
            continue;
        s->mnemonic = QChar();
        for (QChar c : FromBytes(s->title)) {
            // Each menu takes its first letter or digit still free, ignoring case: File, Format
            // and Find get F, O and I. If none is free, the menu goes without.
            if (c.isLetterOrNumber() && taken.insert(c.toUpper().unicode()).second) {
                s->mnemonic = c;
                break;
            }
        }
        if (s->menu)
            s->menu->setTitle(MenuTitle(s->title, s->mnemonic));
    }
}

IPTR MenuDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return SetFromTable<MenuState>(kAttributes, cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return GetFromTable<MenuState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    case OM_ADDMEMBER: return AddMenuMember<MenuState>(cl, obj, reinterpret_cast<opMember*>(msg), Attach);
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
