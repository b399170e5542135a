// Listview.mui: the scrolling, selectable view around a List.mui object.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include "mui/detail/forward.h"

class QFrame;

namespace mui {

struct ListviewState {
    Object* list = nullptr;  // owned
    bool multiSelect = false;
    bool input = true;
    QFrame* frame = nullptr;  // owned by the Area level
};

ListviewState* ListviewOf(Object* obj);

}  // namespace mui
