#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "intuition/intuition.h"

namespace {

// A three-level chain: Base (one attribute), Middle (logs every method it
// sees), Leaf (answers a method of its own and widens Base's answer).
constexpr ULONG ATTR_Value = 0x80001001;
constexpr ULONG ATTR_Unknown = 0x80001002;
constexpr ULONG METHOD_Answer = 0x80002001;
constexpr ULONG METHOD_LeafOnly = 0x80002002;

struct BaseData {
    IPTR value;
    IPTR pad[3];
};
struct MiddleData {
    std::vector<IPTR>* log;
};
struct LeafData {
    char bytes[156];
};

std::vector<IPTR> gMiddleLog;

IPTR BaseDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: {
        auto* created = reinterpret_cast<Object*>(DoSuperMethodA(cl, obj, msg));
        if (created) {
            auto* data = static_cast<BaseData*>(INST_DATA(cl, created));
            data->value = GetTagData(ATTR_Value, 0, reinterpret_cast<opSet*>(msg)->ops_AttrList);
        }
        return reinterpret_cast<IPTR>(created);
    }
    case OM_SET: {
        auto* data = static_cast<BaseData*>(INST_DATA(cl, obj));
        TagItem* state = reinterpret_cast<opSet*>(msg)->ops_AttrList;
        while (TagItem* tag = NextTagItem(&state)) {
            if (tag->ti_Tag == ATTR_Value)
                data->value = tag->ti_Data;
        }
        return DoSuperMethodA(cl, obj, msg);
    }
    case OM_GET: {
        auto* get = reinterpret_cast<opGet*>(msg);
        if (get->opg_AttrID == ATTR_Value) {
            *get->opg_Storage = static_cast<BaseData*>(INST_DATA(cl, obj))->value;
            return TRUE;
        }
        return DoSuperMethodA(cl, obj, msg);
    }
    case METHOD_Answer:
        return 40;
    default:
        return DoSuperMethodA(cl, obj, msg);
    }
}

IPTR MiddleDispatcher(IClass* cl, Object* obj, Msg msg)
{
    gMiddleLog.push_back(msg->MethodID);
    return DoSuperMethodA(cl, obj, msg);
}

IPTR LeafDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case METHOD_LeafOnly: {
        auto* data = static_cast<LeafData*>(INST_DATA(cl, obj));
        bool zeroed = true;
        for (char c : data->bytes)
            zeroed = zeroed && c == 0;
        std::strcpy(data->bytes, "leaf");
        return zeroed ? 1 : 2;
    }
    case METHOD_Answer:
        return DoSuperMethodA(cl, obj, msg) + 2;
    default:
        return DoSuperMethodA(cl, obj, msg);
    }
}

class ObjectSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        gMiddleLog.clear();
        base = MakeClass(nullptr, ROOTCLASS, nullptr, sizeof(BaseData), 0);
        ASSERT_NE(base, nullptr);
        base->cl_Dispatcher = BaseDispatcher;
        middle = MakeClass(nullptr, nullptr, base, sizeof(MiddleData), 0);
        middle->cl_Dispatcher = MiddleDispatcher;
        leaf = MakeClass("leaf.test", nullptr, middle, sizeof(LeafData), 0);
        leaf->cl_Dispatcher = LeafDispatcher;
        AddClass(leaf);
    }
    void TearDown() override
    {
        EXPECT_TRUE(FreeClass(leaf));
        EXPECT_TRUE(FreeClass(middle));
        EXPECT_TRUE(FreeClass(base));
    }
    IClass* base = nullptr;
    IClass* middle = nullptr;
    IClass* leaf = nullptr;
};

TEST_F(ObjectSystem, ChainPassesMethodsUpAndKeepsLevelsApart)
{
    Object* obj = NewObject(leaf, nullptr, ATTR_Value, 7, TAG_DONE);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(OCLASS(obj), leaf);

    IPTR value = 0;
    EXPECT_EQ(GetAttr(ATTR_Value, obj, &value), 1u);
    EXPECT_EQ(value, 7u);
    SetAttrs(obj, ATTR_Value, 9, TAG_DONE);
    EXPECT_EQ(GetAttr(ATTR_Value, obj, &value), 1u);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(GetAttr(ATTR_Unknown, obj, &value), 0u);

    EXPECT_EQ(DoMethod(obj, METHOD_Answer), 42u);
    // The leaf's data starts zeroed and does not overlap the base's.
    EXPECT_EQ(DoMethod(obj, METHOD_LeafOnly), 1u);
    EXPECT_EQ(GetAttr(ATTR_Value, obj, &value), 1u);
    EXPECT_EQ(value, 9u);
    EXPECT_NE(INST_DATA(leaf, obj), INST_DATA(base, obj));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(INST_DATA(leaf, obj)) % alignof(std::max_align_t), 0u);

    DisposeObject(obj);
    EXPECT_EQ(gMiddleLog, (std::vector<IPTR>{OM_NEW, OM_GET, OM_SET, OM_GET, OM_GET, METHOD_Answer,
                                             OM_GET, OM_DISPOSE}));
}

TEST_F(ObjectSystem, PublicNameSelectsClass)
{
    Object* obj = NewObject(nullptr, "leaf.test", TAG_DONE);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(FindClass("leaf.test"), leaf);
    EXPECT_FALSE(FreeClass(leaf));  // an object still exists
    DisposeObject(obj);
    EXPECT_EQ(NewObject(nullptr, "no.such.class", TAG_DONE), nullptr);
}

TEST_F(ObjectSystem, NullObjectOrClassYieldsZero)
{
    EXPECT_EQ(DoMethod(nullptr, METHOD_Answer), 0u);
    Object* obj = NewObject(leaf, nullptr, TAG_DONE);
    IPTR msg[] = {METHOD_Answer};
    EXPECT_EQ(DoSuperMethodA(nullptr, obj, reinterpret_cast<Msg>(msg)), 0u);
    EXPECT_EQ(DoSuperMethodA(leaf, nullptr, reinterpret_cast<Msg>(msg)), 0u);
    EXPECT_EQ(DoSuperMethodA(leaf, obj, reinterpret_cast<Msg>(msg)), 40u);
    IPTR value = 5;
    EXPECT_EQ(GetAttr(ATTR_Value, nullptr, &value), 0u);
    EXPECT_EQ(value, 5u);
    DisposeObject(nullptr);
    DisposeObject(obj);
}

TEST(ObjectSystemArguments, NegativeValuesAreSignExtended)
{
    auto tags = tag_detail::MakeTags(Tag{0x80000001}, -3, Tag{0x80000002}, "x", TAG_DONE);
    EXPECT_EQ(static_cast<SIPTR>(tags[0].ti_Data), -3);
    EXPECT_STREQ(reinterpret_cast<const char*>(tags[1].ti_Data), "x");
    EXPECT_EQ(tags[2].ti_Tag, TAG_DONE);
}

}  // namespace
