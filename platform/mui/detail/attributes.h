// A class declares its attributes once, as a table; OM_NEW, OM_SET and
// OM_GET walk it.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <span>

#include "mui/detail/classes.h"
#include "mui/detail/forward.h"

namespace mui {

// When an attribute may be used: at creation, by a set, by a get.
enum Access : unsigned {
    kInit = 1u << 0,
    kSet = 1u << 1,
    kGet = 1u << 2,
    kISG = kInit | kSet | kGet,
    kIS = kInit | kSet,
    kIG = kInit | kGet,
    kSG = kSet | kGet,
};

template <class State>
struct Attribute {
    ULONG id;
    unsigned access;
    void (*set)(Object* obj, State& state, IPTR value);
    IPTR (*get)(Object* obj, State& state);
};

template <class State>
const Attribute<State>* FindAttribute(std::span<const Attribute<State>> table, ULONG id)
{
    for (const Attribute<State>& a : table)
        if (a.id == id)
            return &a;
    return nullptr;
}

// Applies every tag of the list that the table allows in `phase` (kInit or
// kSet), in list order.
template <class State>
void ApplyAttributes(std::span<const Attribute<State>> table, Object* obj, State& state, TagItem* tags,
                     unsigned phase)
{
    TagItem* walk = tags;
    while (TagItem* tag = NextTagItem(&walk)) {
        const Attribute<State>* a = FindAttribute(table, tag->ti_Tag);
        if (a && (a->access & phase) && a->set)
            a->set(obj, state, tag->ti_Data);
    }
}

// Answers an OM_GET from the table; false when the attribute is not in it.
template <class State>
bool GetAttribute(std::span<const Attribute<State>> table, Object* obj, State& state, opGet* msg)
{
    const Attribute<State>* a = FindAttribute(table, static_cast<ULONG>(msg->opg_AttrID));
    if (!a || !(a->access & kGet) || !a->get)
        return false;
    if (msg->opg_Storage)
        *msg->opg_Storage = a->get(obj, state);
    return true;
}

// OM_SET of a level whose attributes are all in its table: the table's
// tags, then the superclass.
template <class State>
IPTR SetFromTable(std::span<const Attribute<State>> table, IClass* cl, Object* obj, opSet* msg)
{
    ApplyAttributes<State>(table, obj, *Slot<State>(cl, obj), msg->ops_AttrList, kSet);
    return DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(msg));
}

// OM_GET of such a level: the table's answer, else the superclass's.
template <class State>
IPTR GetFromTable(std::span<const Attribute<State>> table, IClass* cl, Object* obj, opGet* msg)
{
    if (GetAttribute<State>(table, obj, *Slot<State>(cl, obj), msg))
        return TRUE;
    return DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(msg));
}

}  // namespace mui
