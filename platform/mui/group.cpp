// Group.mui: a column (or, with MUIA_Group_Horiz, a row) of children. The
// group owns its children; it sets them up and cleans them up with itself.
#include "mui/detail/group.h"

#include <algorithm>

#include <QBoxLayout>
#include <QFrame>

#include "mui/detail/area.h"
#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/notify.h"
#include "mui/detail/window.h"

namespace mui {

namespace {

const Attribute<GroupState> kAttributes[] = {
    {MUIA_Group_Horiz, kIG, [](Object*, GroupState& s, IPTR v) { s.horizontal = v != 0; },
     [](Object*, GroupState& s) -> IPTR { return s.horizontal; }},
};

GroupState& State(IClass* cl, Object* obj)
{
    return *Slot<GroupState>(cl, obj);
}

void AddChild(Object* group, GroupState& s, Object* child)
{
    s.children.push_back(child);
    SetParent(child, group);
    s.layout->addWidget(WidgetOf(child));
    ApplyVisibility(child);
}

// Every child must be a gadget: a null one is a child that could not be made.
bool ChildrenValid(TagItem* tags)
{
    TagItem* walk = tags;
    while (TagItem* tag = NextTagItem(&walk))
        if (tag->ti_Tag == MUIA_Group_Child && !IsA(reinterpret_cast<Object*>(tag->ti_Data), ClassKind::Area))
            return false;
    return true;
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    // A group whose child could not be made is not made either, and takes
    // the children it was given with it.
    if (!ChildrenValid(msg->ops_AttrList)) {
        DisposeTagged(msg->ops_AttrList, MUIA_Group_Child);
        return 0;
    }
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj) {
        DisposeTagged(msg->ops_AttrList, MUIA_Group_Child);
        return 0;
    }
    auto* state = new GroupState;
    Slot<GroupState>(cl, obj) = state;
    ApplyAttributes<GroupState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);

    state->frame = new QFrame;
    state->layout = new QBoxLayout(state->horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom,
                                   state->frame);
    state->layout->setContentsMargins(4, 4, 4, 4);
    state->layout->setSpacing(4);
    AttachWidget(obj, state->frame);

    TagItem* walk = msg->ops_AttrList;
    while (TagItem* tag = NextTagItem(&walk))
        if (tag->ti_Tag == MUIA_Group_Child)
            AddChild(obj, *state, reinterpret_cast<Object*>(tag->ti_Data));
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    if (GroupState* state = Slot<GroupState>(cl, obj)) {
        std::vector<Object*> children = std::exchange(state->children, {});
        for (Object* child : children) {
            SetParent(child, nullptr);
            DisposeObject(child);
        }
        delete state;
        Slot<GroupState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

IPTR AddMember(IClass* cl, Object* obj, opMember* msg)
{
    Object* child = msg->opam_Object;
    if (!child || !IsA(child, ClassKind::Area))
        return 0;
    AddChild(obj, State(cl, obj), child);
    // A child that joins an open window is set up at once.
    if (AreaState* area = AreaOf(obj); area && area->renderInfo)
        DoMethod(child, MUIM_Setup, area->renderInfo);
    return 1;
}

IPTR RemMember(IClass* cl, Object* obj, opMember* msg)
{
    GroupState& s = State(cl, obj);
    Object* child = msg->opam_Object;
    auto it = std::find(s.children.begin(), s.children.end(), child);
    if (it == s.children.end())
        return 0;
    s.children.erase(it);
    if (AreaState* area = AreaOf(child); area && area->renderInfo)
        DoMethod(child, MUIM_Cleanup);
    if (AreaState* area = AreaOf(child); area && area->widget) {
        s.layout->removeWidget(area->widget);
        area->widget->hide();
        area->widget->setParent(nullptr);
    }
    SetParent(child, nullptr);
    return 1;
}

// Sets up the group, then each child; a child that refuses undoes what was
// set up before it.
IPTR Setup(IClass* cl, Object* obj, Msg msg)
{
    if (!DoSuperMethodA(cl, obj, msg))
        return FALSE;
    GroupState& s = State(cl, obj);
    for (std::size_t i = 0; i < s.children.size(); ++i) {
        if (!DoMethodA(s.children[i], msg)) {
            for (std::size_t k = 0; k < i; ++k)
                DoMethod(s.children[k], MUIM_Cleanup);
            IPTR cleanup[] = {MUIM_Cleanup};
            DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(cleanup));
            return FALSE;
        }
    }
    return TRUE;
}

IPTR Cleanup(IClass* cl, Object* obj, Msg msg)
{
    for (Object* child : State(cl, obj).children)
        DoMethod(child, MUIM_Cleanup);
    return DoSuperMethodA(cl, obj, msg);
}

IPTR Children(IClass* cl, Object* obj, MUIP_Toolkit_Children* msg)
{
    auto* out = static_cast<std::vector<Object*>*>(msg->children);
    const auto& children = State(cl, obj).children;
    out->insert(out->end(), children.begin(), children.end());
    return 0;
}

}  // namespace

GroupState* GroupOf(Object* obj)
{
    return StateOf<GroupState>(ClassKind::Group, obj);
}

IPTR GroupDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_GET: return GetFromTable<GroupState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    case OM_ADDMEMBER: return AddMember(cl, obj, reinterpret_cast<opMember*>(msg));
    case OM_REMMEMBER: return RemMember(cl, obj, reinterpret_cast<opMember*>(msg));
    case MUIM_Setup: return Setup(cl, obj, msg);
    case MUIM_Cleanup: return Cleanup(cl, obj, msg);
    case MUIM_Toolkit_Children: return Children(cl, obj, reinterpret_cast<MUIP_Toolkit_Children*>(msg));
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
