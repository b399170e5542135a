// Menuitem.mui over a QAction. Choosing the item (by mouse, keyboard or its
// command key) is queued as input: MUIA_Menuitem_Trigger is set on it and
// its user value becomes the input identifier.
#include "mui/detail/menuitem.h"

#include <QAction>
#include <QMenu>

#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/family.h"
#include "mui/detail/input.h"
#include "mui/detail/menu.h"
#include "mui/detail/runtime.h"

namespace mui {

namespace {

void ShowTitle(MenuitemState& s)
{
    if (s.title == reinterpret_cast<IPTR>(NM_BARLABEL)) {
        s.action->setSeparator(true);
        return;
    }
    s.action->setSeparator(false);
    s.action->setText(MenuTitle(s.titleText));
}

void SetTitle(Object*, MenuitemState& s, IPTR v)
{
    s.title = v;
    bool text = v && v != reinterpret_cast<IPTR>(NM_BARLABEL);
    s.titleText = text ? reinterpret_cast<const char*>(v) : "";
    ShowTitle(s);
}

void ShowShortcuts(MenuitemState& s)
{
    QList<QKeySequence> keys;
    for (const std::string* key : {&s.shortcut, &s.spareKey})
        if (!key->empty())
            keys.append(CommandKey(*key));
    // The first is the one the menu shows.
    s.action->setShortcuts(keys);
}

void SetShortcut(Object*, MenuitemState& s, IPTR v)
{
    auto* key = reinterpret_cast<const char*>(v);
    s.shortcut = key ? key : "";
    ShowShortcuts(s);
}

const Attribute<MenuitemState> kAttributes[] = {
    {MUIA_Menuitem_Title, kISG, SetTitle, [](Object*, MenuitemState& s) -> IPTR { return s.title; }},
    {MUIA_Menuitem_Shortcut, kISG, SetShortcut,
     [](Object*, MenuitemState& s) -> IPTR { return reinterpret_cast<IPTR>(s.shortcut.c_str()); }},
    {MUIA_Menuitem_Trigger, kSG, [](Object*, MenuitemState& s, IPTR v) { s.trigger = v; },
     [](Object*, MenuitemState& s) -> IPTR { return s.trigger; }},
};

void Attach(MenuitemState& s, Object* child)
{
    QAction* action = MenuitemActionOf(child);
    if (!action)
        return;
    if (!s.submenu) {
        s.submenu = new QMenu;
        s.action->setMenu(s.submenu.data());
    }
    s.submenu->addAction(action);
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    Object* obj = NewMenuLevel(cl, trueClass, msg);
    if (!obj)
        return 0;
    auto* state = new MenuitemState;
    Slot<MenuitemState>(cl, obj) = state;
    state->action = new QAction;
    // The window answers the command key, wherever the focus is in it.
    state->action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(state->action, &QAction::triggered, [obj] { input::PostMenu(obj); });
    ApplyAttributes<MenuitemState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);
    for (Object* child : FamilyOf(obj)->children)
        Attach(*state, child);
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    MenuitemState* state = Slot<MenuitemState>(cl, obj);
    QPointer<QAction> action = state ? state->action : nullptr;
    QPointer<QMenu> submenu = state ? state->submenu : nullptr;
    delete state;
    Slot<MenuitemState>(cl, obj) = nullptr;
    IPTR result = DoSuperMethodA(cl, obj, msg);  // the sub-items first
    delete submenu.data();
    delete action.data();
    return result;
}

}  // namespace

QAction* MenuitemActionOf(Object* item)
{
    MenuitemState* s = StateOf<MenuitemState>(ClassKind::Menuitem, item);
    return s ? s->action.data() : nullptr;
}

void SetSpareKey(Object* item, const std::string& key)
{
    if (MenuitemState* s = StateOf<MenuitemState>(ClassKind::Menuitem, item)) {
        s->spareKey = key;
        ShowShortcuts(*s);
    }
}

QKeySequence CommandKey(const std::string& key)
{
    QString text = FromBytes(key);
    if (text.isEmpty())
        return {};
    char32_t c = text.toUcs4().front();
    QString upper = QString::fromUcs4(&c, 1).toUpper();
    // Characters whose upper case is more than one character (none in
    // ISO 8859-1 but ß, which Qt names Key_ssharp itself) keep their own.
    char32_t code = upper.size() == 1 ? upper.front().unicode() : c;
    return QKeySequence(QKeyCombination(Qt::ControlModifier, static_cast<Qt::Key>(code)));
}

IPTR MenuitemDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return SetFromTable<MenuitemState>(kAttributes, cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return GetFromTable<MenuitemState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    case OM_ADDMEMBER: return AddMenuMember<MenuitemState>(cl, obj, reinterpret_cast<opMember*>(msg), Attach);
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
