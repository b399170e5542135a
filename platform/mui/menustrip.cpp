// Menustrip.mui over a QMenuBar, and the strip built from a NewMenu table.
#include "mui/detail/menustrip.h"

#include <cctype>
#include <set>

#include <QMenuBar>

#include "mui/detail/classes.h"
#include "mui/detail/family.h"
#include "mui/detail/menu.h"
#include "mui/detail/menuitem.h"
#include "mui/detail/notify.h"
#include "mui/detail/runtime.h"

namespace mui {

namespace {

void Attach(MenustripState& s, Object* child)
{
    if (QMenu* menu = MenuOf(child))
        s.bar->addMenu(menu);
    // The child belongs to the strip by now.
    if (FamilyState* family = FamilyOf(ParentOf(child)))
        ChooseMnemonics(family->children);
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    Object* obj = NewMenuLevel(cl, trueClass, msg);
    if (!obj)
        return 0;
    auto* state = new MenustripState;
    Slot<MenustripState>(cl, obj) = state;
    state->bar = new QMenuBar;
    // The bar stays in the window on every desktop, so that its command keys
    // and F10 work the same everywhere.
    state->bar->setNativeMenuBar(false);
    for (Object* child : FamilyOf(obj)->children)
        Attach(*state, child);
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    MenustripState* state = Slot<MenustripState>(cl, obj);
    // The menus go first (Family), then the bar that showed them.
    IPTR result = 0;
    QPointer<QMenuBar> bar = state ? state->bar : nullptr;
    delete state;
    Slot<MenustripState>(cl, obj) = nullptr;
    result = DoSuperMethodA(cl, obj, msg);
    delete bar.data();
    return result;
}

Object* NewChild(ClassKind kind, TagItem* tags)
{
    return NewObjectA(ToolkitClass(kind), nullptr, tags);
}

IPTR ToIPTR(const void* p)
{
    return reinterpret_cast<IPTR>(p);
}

std::string Folded(const std::string& key)
{
    return ToBytes(FromBytes(key).toUpper());
}

// With MUIO_MenustripNM_CommandKeyCheck a command key that an earlier item
// took already is left out, so that one key never means two items.
std::string CheckedKey(const char* key, bool check, std::set<std::string>& used)
{
    if (!key || !*key)
        return {};
    std::string k(key);
    if (!check)
        return k;
    if (!used.insert(Folded(k)).second)
        return {};
    return k;
}

// Every command key of the table, folded.
std::set<std::string> TableKeys(const NewMenu* table)
{
    std::set<std::string> keys;
    for (const NewMenu* nm = table; nm->nm_Type != NM_END; ++nm)
        if (nm->nm_Type != NM_TITLE && nm->nm_Label != NM_BARLABEL && nm->nm_CommKey && *nm->nm_CommKey)
            keys.insert(Folded(nm->nm_CommKey));
    return keys;
}

// A command key that not every keyboard layout can type (anything but
// ASCII, such as "ß") also answers to the first letter of the item's title
// that no other command key takes. Empty when it needs none or has none.
std::string SpareKey(const NewMenu& nm, const std::string& key, std::set<std::string>& taken)
{
    if (key.empty() || static_cast<unsigned char>(key[0]) < 0x80 || !nm.nm_Label || nm.nm_Label == NM_BARLABEL)
        return {};
    for (const char* c = nm.nm_Label; *c; ++c) {
        if (!std::isalpha(static_cast<unsigned char>(*c)) || static_cast<unsigned char>(*c) >= 0x80)
            continue;
        std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
        if (taken.insert(letter).second)
            return letter;
    }
    return {};
}

}  // namespace

QMenuBar* MenuBarOf(Object* strip)
{
    MenustripState* s = StateOf<MenustripState>(ClassKind::Menustrip, strip);
    return s ? s->bar.data() : nullptr;
}

std::vector<QAction*> MenuActionsOf(Object* strip)
{
    std::vector<QAction*> actions;
    ForEachInTree(strip, [&](Object* obj) {
        if (QAction* action = MenuitemActionOf(obj))
            actions.push_back(action);
    });
    return actions;
}

Object* MakeMenustrip(const NewMenu* table, IPTR flags)
{
    if (!table)
        return nullptr;
    Object* strip = NewChild(ClassKind::Menustrip, nullptr);
    if (!strip)
        return nullptr;
    const bool check = (flags & MUIO_MenustripNM_CommandKeyCheck) != 0;
    std::set<std::string> used;
    std::set<std::string> taken = TableKeys(table);
    Object* menu = nullptr;
    Object* item = nullptr;
    for (const NewMenu* nm = table; nm->nm_Type != NM_END; ++nm) {
        if (nm->nm_Type == NM_TITLE) {
            TagItem tags[] = {{MUIA_Menu_Title, ToIPTR(nm->nm_Label)},
                              {MUIA_UserData, ToIPTR(nm->nm_UserData)},
                              {TAG_DONE, 0}};
            menu = NewChild(ClassKind::Menu, tags);
            item = nullptr;
            if (!menu || !DoMethod(strip, OM_ADDMEMBER, menu)) {
                DisposeObject(menu);
                DisposeObject(strip);
                return nullptr;
            }
            continue;
        }
        Object* parent = nm->nm_Type == NM_SUB ? item : menu;
        if (!parent || (nm->nm_Type != NM_ITEM && nm->nm_Type != NM_SUB))
            continue;  // an item before any title, or a row of unknown type
        std::string key = nm->nm_Label == NM_BARLABEL ? std::string() : CheckedKey(nm->nm_CommKey, check, used);
        TagItem tags[] = {{MUIA_Menuitem_Title, ToIPTR(nm->nm_Label)},
                          {MUIA_Menuitem_Shortcut, key.empty() ? 0 : ToIPTR(key.c_str())},
                          {MUIA_UserData, ToIPTR(nm->nm_UserData)},
                          {TAG_DONE, 0}};
        Object* made = NewChild(ClassKind::Menuitem, tags);
        if (!made || !DoMethod(parent, OM_ADDMEMBER, made)) {
            DisposeObject(made);
            DisposeObject(strip);
            return nullptr;
        }
        SetSpareKey(made, SpareKey(*nm, key, taken));
        if (nm->nm_Type == NM_ITEM)
            item = made;
    }
    return strip;
}

IPTR MenustripDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_ADDMEMBER: return AddMenuMember<MenustripState>(cl, obj, reinterpret_cast<opMember*>(msg), Attach);
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
