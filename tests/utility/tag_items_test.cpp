#include <gtest/gtest.h>

#include <vector>

#include "utility/utility.h"

namespace {

std::vector<Tag> WalkTags(TagItem* list)
{
    std::vector<Tag> seen;
    TagItem* state = list;
    while (TagItem* item = NextTagItem(&state))
        seen.push_back(item->ti_Tag);
    EXPECT_EQ(state, nullptr);
    return seen;
}

TEST(TagItems, WalkSkipsMarkersAndFollowsMore)
{
    TagItem tail[] = {{0x80000010, 7}, {TAG_DONE, 0}};
    TagItem list[] = {
        {0x80000001, 1},
        {TAG_IGNORE, 99},
        {TAG_SKIP, 2},
        {0x80000002, 0},  // skipped
        {0x80000003, 0},  // skipped
        {0x80000004, 4},
        {TAG_MORE, reinterpret_cast<IPTR>(tail)},
        {0x80000005, 0},  // never reached: TAG_MORE ends this list
    };
    EXPECT_EQ(WalkTags(list), (std::vector<Tag>{0x80000001, 0x80000004, 0x80000010}));
}

TEST(TagItems, EmptyAndNullLists)
{
    TagItem done[] = {{TAG_DONE, 0}};
    EXPECT_TRUE(WalkTags(done).empty());
    EXPECT_TRUE(WalkTags(nullptr).empty());
    EXPECT_EQ(NextTagItem(nullptr), nullptr);
}

TEST(TagItems, FindAndGetData)
{
    TagItem list[] = {{TAG_IGNORE, 5}, {0x80000001, 11}, {0x80000001, 12}, {TAG_DONE, 0}};
    EXPECT_EQ(GetTagData(0x80000001, 0, list), 11u);
    EXPECT_EQ(GetTagData(0x80000009, 42, list), 42u);
    EXPECT_EQ(FindTagItem(TAG_IGNORE, list), nullptr);  // markers are not items
}

}  // namespace
