#include "utility/utility.h"

TagItem* NextTagItem(TagItem** tagListPtr)
{
    if (!tagListPtr)
        return nullptr;
    TagItem* item = *tagListPtr;
    while (item) {
        switch (item->ti_Tag) {
        case TAG_DONE:
            *tagListPtr = nullptr;
            return nullptr;
        case TAG_IGNORE:
            ++item;
            break;
        case TAG_MORE:
            item = reinterpret_cast<TagItem*>(item->ti_Data);
            break;
        case TAG_SKIP:
            item += 1 + item->ti_Data;
            break;
        default:
            *tagListPtr = item + 1;
            return item;
        }
    }
    *tagListPtr = nullptr;
    return nullptr;
}

TagItem* FindTagItem(Tag tagValue, const TagItem* tagList)
{
    auto* state = const_cast<TagItem*>(tagList);
    while (TagItem* item = NextTagItem(&state)) {
        if (item->ti_Tag == tagValue)
            return item;
    }
    return nullptr;
}

IPTR GetTagData(Tag tagValue, IPTR defaultValue, const TagItem* tagList)
{
    const TagItem* item = FindTagItem(tagValue, tagList);
    return item ? item->ti_Data : defaultValue;
}
