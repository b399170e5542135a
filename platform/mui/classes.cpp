// The registry of the toolkit's classes: made and made public once, on the
// toolkit's first use, and kept for the life of the process.
#include "mui/detail/classes.h"

#include <array>

namespace mui {

namespace {

struct ClassEntry {
    ClassKind kind;
    CONST_STRPTR name;
    ClassKind super;  // ClassKind::Count: the root class
    ClassDispatcher dispatcher;
};

// Superclasses come first.
const ClassEntry kClassTable[] = {
    {ClassKind::Notify, MUIC_Notify, ClassKind::Count, NotifyDispatcher},
    {ClassKind::Family, MUIC_Family, ClassKind::Notify, FamilyDispatcher},
    {ClassKind::Menustrip, MUIC_Menustrip, ClassKind::Family, MenustripDispatcher},
    {ClassKind::Menu, MUIC_Menu, ClassKind::Family, MenuDispatcher},
    {ClassKind::Menuitem, MUIC_Menuitem, ClassKind::Family, MenuitemDispatcher},
    {ClassKind::Application, MUIC_Application, ClassKind::Notify, ApplicationDispatcher},
    {ClassKind::Window, MUIC_Window, ClassKind::Notify, WindowDispatcher},
    {ClassKind::Aboutbox, MUIC_Aboutbox, ClassKind::Window, AboutboxDispatcher},
    {ClassKind::Area, MUIC_Area, ClassKind::Notify, AreaDispatcher},
    {ClassKind::Group, MUIC_Group, ClassKind::Area, GroupDispatcher},
    {ClassKind::Text, MUIC_Text, ClassKind::Area, TextDispatcher},
    {ClassKind::String, MUIC_String, ClassKind::Area, StringDispatcher},
    {ClassKind::List, MUIC_List, ClassKind::Area, ListDispatcher},
    {ClassKind::Listview, MUIC_Listview, ClassKind::Area, ListviewDispatcher},
};

std::array<IClass*, static_cast<std::size_t>(ClassKind::Count)>& Registry()
{
    static std::array<IClass*, static_cast<std::size_t>(ClassKind::Count)> classes{};
    return classes;
}

void RegisterAll()
{
    auto& classes = Registry();
    for (const ClassEntry& entry : kClassTable) {
        IClass* super = entry.super == ClassKind::Count ? FindClass(ROOTCLASS)
                                                       : classes[static_cast<std::size_t>(entry.super)];
        // Each toolkit level holds one pointer: its state record.
        IClass* cl = MakeClass(entry.name, nullptr, super, sizeof(void*), 0);
        if (!cl)
            continue;
        cl->cl_Dispatcher = entry.dispatcher;
        AddClass(cl);
        classes[static_cast<std::size_t>(entry.kind)] = cl;
    }
}

}  // namespace

void EnsureClasses()
{
    static const bool registered = (RegisterAll(), true);
    (void)registered;
}

IClass* ToolkitClass(ClassKind kind)
{
    EnsureClasses();
    return Registry()[static_cast<std::size_t>(kind)];
}

bool IsA(Object* obj, IClass* cl)
{
    if (!obj || !cl)
        return false;
    for (IClass* c = OCLASS(obj); c; c = c->cl_Super)
        if (c == cl)
            return true;
    return false;
}

bool IsA(Object* obj, ClassKind kind)
{
    return IsA(obj, ToolkitClass(kind));
}

std::vector<Object*> ChildrenOf(Object* obj)
{
    std::vector<Object*> children;
    if (IsA(obj, ClassKind::Notify))
        DoMethod(obj, MUIM_Toolkit_Children, &children);
    return children;
}

void DisposeTagged(TagItem* tags, Tag tag)
{
    TagItem* walk = tags;
    while (TagItem* item = NextTagItem(&walk))
        if (item->ti_Tag == tag && item->ti_Data)
            DisposeObject(reinterpret_cast<Object*>(item->ti_Data));
}

bool HasNullTagged(TagItem* tags, Tag tag)
{
    TagItem* walk = tags;
    while (TagItem* item = NextTagItem(&walk))
        if (item->ti_Tag == tag && !item->ti_Data)
            return true;
    return false;
}

}  // namespace mui
