// Group.mui: lays out its children in a row or a column.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <vector>

#include "mui/detail/forward.h"

class QBoxLayout;
class QFrame;

namespace mui {

struct GroupState {
    bool horizontal = false;
    std::vector<Object*> children;
    QFrame* frame = nullptr;  // owned by the Area level
    QBoxLayout* layout = nullptr;
};

GroupState* GroupOf(Object* obj);

}  // namespace mui
