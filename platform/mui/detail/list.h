// List.mui: rows of texts, each the list's own copy, shown in a view that
// stays fast with a hundred thousand rows.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <string>
#include <vector>

#include "mui/detail/forward.h"

class QTreeView;

namespace mui {

class ListModel;

struct ListState {
    ListModel* model = nullptr;  // owned by the view
    QTreeView* view = nullptr;   // owned by the Area level
    bool copies = false;         // string construct hook: rows are copies
    IPTR constructHook = 0;
    IPTR destructHook = 0;
    IPTR title = 0;
    std::string titleText;
    bool adjustWidth = false;
    bool quiet = false;
    bool multiSelect = false;
    bool input = true;
    int programmatic = 0;  // > 0 while the toolkit itself moves the cursor
    // Selected rows in ascending order, rebuilt when the selection changed.
    std::vector<int> selected;
    bool selectedStale = true;
};

ListState* ListOf(Object* obj);
// Whether an attribute or a method belongs to List.mui (a list view passes
// them on to its list).
bool IsListAttribute(ULONG id);
bool IsListMethod(ULONG id);
// The list's attributes given to the list view when it was made.
void InitListAttributes(Object* list, TagItem* tags);
// Selection rules given by the list view around the list.
void SetListSelection(Object* list, bool multiSelect, bool input);
// The view, for the list view that shows it.
QTreeView* ListViewOf(Object* list);

}  // namespace mui
