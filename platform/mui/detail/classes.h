// The toolkit's class registry and the access to each level's state.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <vector>

#include "mui/detail/forward.h"

namespace mui {

// Registers the toolkit classes on first use; safe to call often.
void EnsureClasses();
IClass* ToolkitClass(ClassKind kind);

// Whether obj's class is cl or has cl in its superclass chain.
bool IsA(Object* obj, IClass* cl);
bool IsA(Object* obj, ClassKind kind);

// Each toolkit level keeps one pointer in its instance data: its state
// record, made in OM_NEW and deleted in OM_DISPOSE.
template <class State>
State*& Slot(IClass* cl, Object* obj)
{
    return *static_cast<State**>(INST_DATA(cl, obj));
}

// The state record of level `kind` of obj, or nullptr when obj is not of
// that class.
template <class State>
State* StateOf(ClassKind kind, Object* obj)
{
    if (!IsA(obj, kind))
        return nullptr;
    return Slot<State>(ToolkitClass(kind), obj);
}

// The direct children of a container object, in order.
std::vector<Object*> ChildrenOf(Object* obj);
// Calls fn on obj and every object below it, parents first.
template <class Fn>
void ForEachInTree(Object* obj, Fn&& fn)
{
    if (!obj)
        return;
    fn(obj);
    for (Object* child : ChildrenOf(obj))
        ForEachInTree(child, fn);
}

// Disposes every object given under `tag` in a tag list: a container whose
// creation fails takes its given children with it.
void DisposeTagged(TagItem* tags, Tag tag);
// Whether the tag list gives `tag` with a null object.
bool HasNullTagged(TagItem* tags, Tag tag);

// Dispatchers of the toolkit classes.
IPTR NotifyDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR FamilyDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR MenustripDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR MenuDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR MenuitemDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR ApplicationDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR WindowDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR AboutboxDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR AreaDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR GroupDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR TextDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR StringDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR ListDispatcher(IClass* cl, Object* obj, Msg msg);
IPTR ListviewDispatcher(IClass* cl, Object* obj, Msg msg);

}  // namespace mui
