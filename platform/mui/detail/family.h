// Family.mui: an object with an ordered list of children it owns; the base
// of the menu classes.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <vector>

#include "mui/detail/classes.h"
#include "mui/detail/forward.h"

namespace mui {

struct FamilyState {
    std::vector<Object*> children;  // owned
};

FamilyState* FamilyOf(Object* obj);

// The first steps of OM_NEW for a menu level: Qt must be there (otherwise
// the children given are released), then the family makes the object.
// nullptr when either fails.
Object* NewMenuLevel(IClass* cl, Object* trueClass, opSet* msg);

// OM_ADDMEMBER of a menu level: the family takes the child, then `attach`
// puts it into this level's Qt menu.
template <class State>
IPTR AddMenuMember(IClass* cl, Object* obj, opMember* msg, void (*attach)(State&, Object*))
{
    if (!DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(msg)))
        return 0;
    attach(*Slot<State>(cl, obj), msg->opam_Object);
    return 1;
}

}  // namespace mui
