// Family.mui: children given with MUIA_Family_Child or added with
// OM_ADDMEMBER, owned and disposed with the family.
#include "mui/detail/family.h"

#include <algorithm>
#include <utility>

#include "mui/detail/classes.h"
#include "mui/detail/notify.h"
#include "mui/detail/runtime.h"

namespace mui {

namespace {

FamilyState& State(IClass* cl, Object* obj)
{
    return *Slot<FamilyState>(cl, obj);
}

bool ChildrenValid(TagItem* tags)
{
    TagItem* walk = tags;
    while (TagItem* tag = NextTagItem(&walk))
        if (tag->ti_Tag == MUIA_Family_Child && !IsA(reinterpret_cast<Object*>(tag->ti_Data), ClassKind::Notify))
            return false;
    return true;
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    if (!ChildrenValid(msg->ops_AttrList)) {
        DisposeTagged(msg->ops_AttrList, MUIA_Family_Child);
        return 0;
    }
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj) {
        DisposeTagged(msg->ops_AttrList, MUIA_Family_Child);
        return 0;
    }
    auto* state = new FamilyState;
    Slot<FamilyState>(cl, obj) = state;
    TagItem* walk = msg->ops_AttrList;
    while (TagItem* tag = NextTagItem(&walk)) {
        if (tag->ti_Tag == MUIA_Family_Child) {
            auto* child = reinterpret_cast<Object*>(tag->ti_Data);
            state->children.push_back(child);
            SetParent(child, obj);
        }
    }
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    if (FamilyState* state = Slot<FamilyState>(cl, obj)) {
        std::vector<Object*> children = std::exchange(state->children, {});
        for (Object* child : children) {
            SetParent(child, nullptr);
            DisposeObject(child);
        }
        delete state;
        Slot<FamilyState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

IPTR AddMember(IClass* cl, Object* obj, opMember* msg)
{
    if (!IsA(msg->opam_Object, ClassKind::Notify))
        return 0;
    State(cl, obj).children.push_back(msg->opam_Object);
    SetParent(msg->opam_Object, obj);
    return 1;
}

IPTR RemMember(IClass* cl, Object* obj, opMember* msg)
{
    auto& children = State(cl, obj).children;
    auto it = std::find(children.begin(), children.end(), msg->opam_Object);
    if (it == children.end())
        return 0;
    children.erase(it);
    SetParent(msg->opam_Object, nullptr);
    return 1;
}

IPTR Children(IClass* cl, Object* obj, MUIP_Toolkit_Children* msg)
{
    const auto& children = State(cl, obj).children;
    auto* out = static_cast<std::vector<Object*>*>(msg->children);
    out->insert(out->end(), children.begin(), children.end());
    return 0;
}

}  // namespace

Object* NewMenuLevel(IClass* cl, Object* trueClass, opSet* msg)
{
    if (!EnsureQt()) {
        DisposeTagged(msg->ops_AttrList, MUIA_Family_Child);
        return nullptr;
    }
    return reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
}

FamilyState* FamilyOf(Object* obj)
{
    return StateOf<FamilyState>(ClassKind::Family, obj);
}

IPTR FamilyDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_ADDMEMBER: return AddMember(cl, obj, reinterpret_cast<opMember*>(msg));
    case OM_REMMEMBER: return RemMember(cl, obj, reinterpret_cast<opMember*>(msg));
    case MUIM_Toolkit_Children: return Children(cl, obj, reinterpret_cast<MUIP_Toolkit_Children*>(msg));
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
