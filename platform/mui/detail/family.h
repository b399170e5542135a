// Family.mui: an object with an ordered list of children it owns; the base
// of the menu classes.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <vector>

#include "mui/detail/forward.h"

namespace mui {

struct FamilyState {
    std::vector<Object*> children;  // owned
};

FamilyState* FamilyOf(Object* obj);

}  // namespace mui
