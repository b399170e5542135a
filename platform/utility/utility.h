// Tag lists: runs of (tag, data) pairs ended by TAG_DONE.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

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

// Variadic call forms build their lists with these: arguments are widened to
// IPTR, so pointers, truth values, integers and negative values
// (sign-extended) pass alike.
namespace tag_detail {
template <typename T>
constexpr IPTR ToIPTR(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<IPTR>(value);
    else if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else if constexpr (std::is_enum_v<T> || std::is_signed_v<T>)
        return static_cast<IPTR>(static_cast<SIPTR>(value));
    else
        return static_cast<IPTR>(value);
}

// A tag list from "tag, value, tag, value, ..., TAG_DONE".
template <typename... Args>
auto MakeTags(Args... args)
{
    constexpr std::size_t n = sizeof...(Args);
    static_assert(n % 2 == 1, "a tag list is tag/value pairs ended by TAG_DONE");
    std::array<IPTR, n> flat{ToIPTR(args)...};
    std::array<TagItem, n / 2 + 1> tags{};
    for (std::size_t i = 0; i + 1 < n; i += 2)
        tags[i / 2] = TagItem{static_cast<Tag>(flat[i]), flat[i + 1]};
    tags[n / 2] = TagItem{static_cast<Tag>(flat[n - 1]), 0};
    return tags;
}
}  // namespace tag_detail
