// The library's rules for what the worker sent ahead, row by row: a state,
// a message or what the call did, and the decision or state that follows.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "xad/detail/take_ahead.h"

namespace xad {

void PrintTo(const TakeAhead& s, std::ostream* out)
{
    *out << "{chain " << s.chain << ", taken " << s.taken << ", " << s.inRow << " in a row}";
}

}  // namespace xad

namespace {

using xad::TakeAhead;
namespace proto = xad::proto;

constexpr std::uint32_t kBegin = proto::kBegin;
constexpr std::uint32_t kAhead = proto::kAhead;
constexpr std::uint32_t kEnd = proto::kEnd;

proto::EntryHeader Piece(std::uint32_t chain, std::uint32_t entry, std::uint32_t flags)
{
    proto::EntryHeader header{};
    header.type = proto::kEntry;
    header.chain = chain;
    header.entry = entry;
    header.flags = flags;
    return header;
}

// The last stream accepted was of chain 9.
constexpr TakeAhead kInChain{9, 0, 0};

TEST(TakeAhead, WhatWaitingTellsACallForEntry5)
{
    using Look = TakeAhead::Look;
    struct Case {
        const char* label;
        std::uint32_t type;
        proto::EntryHeader header;
        Look look;
    } cases[] = {
        {"its Begin sent ahead in the chain", proto::kEntry, Piece(9, 5, kBegin | kAhead), Look::Take},
        {"a whole small entry sent ahead", proto::kEntry, Piece(9, 5, kBegin | kEnd | kAhead), Look::Take},
        {"the rest of an earlier entry", proto::kEntry, Piece(9, 4, kAhead), Look::Drop},
        {"an earlier entry sent ahead", proto::kEntry, Piece(9, 3, kBegin | kEnd | kAhead), Look::Drop},
        {"its Begin in another chain", proto::kEntry, Piece(8, 5, kBegin | kAhead), Look::Ask},
        {"its Begin answering a request", proto::kEntry, Piece(9, 5, kBegin), Look::Ask},
        {"the middle of its stream", proto::kEntry, Piece(9, 5, kAhead), Look::Ask},
        {"a later entry", proto::kEntry, Piece(9, 6, kBegin | kAhead), Look::Ask},
        {"a directory, whatever its bytes", proto::kDirectory, Piece(9, 3, kBegin | kAhead), Look::Ask},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kInChain.Consider(c.type, c.header, 5), c.look) << c.label;
}

TEST(TakeAhead, WhichBeginAnswersTheCall)
{
    struct Case {
        const char* label;
        proto::EntryHeader header;
        bool unasked;
        bool answers;
    } cases[] = {
        // Taken unasked: only the ahead Begin of the chain found waiting.
        {"unasked: ahead in the chain", Piece(9, 5, kBegin | kAhead), true, true},
        {"unasked: ahead in another chain", Piece(8, 5, kBegin | kAhead), true, false},
        {"unasked: a request's answer", Piece(9, 5, kBegin), true, false},
        {"unasked: no Begin", Piece(9, 5, kAhead), true, false},
        // Asked for with request 12: served afresh, or adopted.
        {"asked: afresh in the request's chain", Piece(12, 5, kBegin), false, true},
        {"asked: adopted from the chain", Piece(9, 5, kBegin | kAhead), false, true},
        {"asked: adopted from an older chain", Piece(7, 5, kBegin | kAhead), false, true},
        {"asked: an earlier request's answer", Piece(11, 5, kBegin), false, false},
        {"asked: no Begin", Piece(12, 5, kEnd), false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kInChain.Answers(c.header, 12, c.unasked), c.answers) << c.label;
}

TEST(TakeAhead, WhenARequestGoesAnyway)
{
    struct Case {
        TakeAhead state;
        bool attached;
        bool mayTake;
    } cases[] = {
        {{9, 0, 0}, true, true},
        {{9, 40, TakeAhead::kMaxInRow - 1}, true, true},
        {{9, 40, TakeAhead::kMaxInRow}, true, false},  // a request keeps the worker sending ahead
        {{9, 0, 0}, false, false},                     // the worker holds another archive, or none
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.state.MayTake(c.attached), c.mayTake) << testing::PrintToString(c.state);
}

TEST(TakeAhead, Bookkeeping)
{
    struct Case {
        const char* label;
        TakeAhead before;
        std::function<void(TakeAhead&)> event;
        TakeAhead after;
    } cases[] = {
        {"a stream taken unasked is remembered", {9, 4, 3},
         [](TakeAhead& s) {
             s.TakeUnasked();
             s.Accepted(Piece(9, 5, kBegin | kAhead), true);
         },
         {9, 5, 4}},
        {"an answer served afresh names its chain", {9, 0, 0},
         [](TakeAhead& s) { s.Accepted(Piece(12, 5, kBegin), false); }, {12, 0, 0}},
        {"a request tells what was taken", {9, 5, 4}, [](TakeAhead& s) { s.Asked(); }, {9, 0, 0}},
        {"a new archive forgets it all", {9, 5, 4}, [](TakeAhead& s) { s.Reset(); }, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        TakeAhead s = c.before;
        c.event(s);
        EXPECT_EQ(s, c.after) << c.label;
    }
}

}  // namespace
