// Tag lists: runs of (tag, data) pairs ended by TAG_DONE.
#pragma once

#include "exec/types.h"

struct TagItem {
    Tag ti_Tag;
    IPTR ti_Data;
};

// Markers understood by every tag walk.
constexpr Tag TAG_DONE = 0;    // ends the list
constexpr Tag TAG_END = 0;     // same as TAG_DONE
constexpr Tag TAG_IGNORE = 1;  // this item is skipped
constexpr Tag TAG_MORE = 2;    // ti_Data points to the list that continues this one
constexpr Tag TAG_SKIP = 3;    // this item and the next ti_Data items are skipped
constexpr Tag TAG_USER = 0x80000000u;

// Returns the next item that carries data and advances *tagListPtr past it,
// or nullptr at the end of the list (then *tagListPtr is set to nullptr).
TagItem* NextTagItem(TagItem** tagListPtr);

// First item with the given tag, or nullptr.
TagItem* FindTagItem(Tag tagValue, const TagItem* tagList);

// Data of the first item with the given tag, or defaultValue.
IPTR GetTagData(Tag tagValue, IPTR defaultValue, const TagItem* tagList);
