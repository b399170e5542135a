// The worker's rules for sending entries ahead, row by row: a state, what
// happens, and the state or decision that follows.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "xad/detail/send_ahead.h"

namespace xad {

void PrintTo(const SendAhead& s, std::ostream* out)
{
    *out << "{chain " << s.chain << ", asked " << s.lastRequested << ", adopt [" << s.adoptFirst << ", "
         << s.adoptLast << "], begun " << s.lastBegun << ", next " << s.next << ", " << s.entries << " entries, "
         << s.bytes << " bytes}";
}

}  // namespace xad

namespace {

using xad::SendAhead;

constexpr std::uint32_t kCount = 40;  // entries in the archive
constexpr std::uint64_t kMaxBytes = SendAhead::kMaxBytes;

// Fields in order: chain, lastRequested, adoptFirst, adoptLast, lastBegun,
// next, entries, bytes. Chain 9 answered entry 12 afresh and has sent 13 to
// 20 ahead since; 21 is next.
constexpr SendAhead kRunning{9, 12, 13, 20, 20, 21, 8, 8000};

TEST(SendAhead, Transitions)
{
    struct Case {
        const char* label;
        SendAhead before;
        std::function<void(SendAhead&)> event;
        SendAhead after;
    } cases[] = {
        {"a request answered afresh starts a chain with nothing to adopt", kRunning,
         [](SendAhead& s) { s.StartChain(30, 5); }, {30, 5, 0, 0, 5, 0, 0, 0}},
        {"opening an archive starts a chain before its first entry", kRunning,
         [](SendAhead& s) { s.StartChain(31, 0); }, {31, 0, 0, 0, 0, 0, 0, 0}},

        {"beginning ahead opens the range to adopt", {9, 12, 0, 0, 12, 13, 0, 0},
         [](SendAhead& s) { s.Begin(13, true); }, {9, 12, 13, 13, 13, 13, 1, 0}},
        {"beginning ahead extends it", kRunning,
         [](SendAhead& s) { s.Begin(21, true); }, {9, 12, 13, 21, 21, 21, 9, 8000}},
        {"the entry asked for is no entry to adopt", {9, 12, 0, 0, 12, 0, 0, 0},
         [](SendAhead& s) { s.Begin(12, false); }, {9, 12, 0, 0, 12, 0, 0, 0}},

        {"after the entry asked for comes the next", {9, 12, 0, 0, 12, 0, 0, 0},
         [](SendAhead& s) { s.Finish(12, false, 5000, kCount); }, {9, 12, 0, 0, 12, 13, 0, 0}},
        {"an entry sent ahead counts its bytes", kRunning,
         [](SendAhead& s) { s.Finish(20, true, 500, kCount); }, {9, 12, 13, 20, 20, 21, 8, 8500}},
        {"the archive's last entry is sent ahead too", {9, 12, 13, 39, 39, 39, 27, 8000},
         [](SendAhead& s) { s.Finish(39, true, 500, kCount); }, {9, 12, 13, 39, 39, 40, 27, 8500}},
        {"the archive's last entry ends sending ahead", {9, 12, 13, 40, 40, 40, 28, 8000},
         [](SendAhead& s) { s.Finish(40, true, 500, kCount); }, {9, 12, 13, 40, 40, 0, 28, 8500}},
        {"one entry short of the entry limit goes on", {9, 1, 2, 4, 4, 4, 4095, 0},
         [](SendAhead& s) { s.Finish(4, true, 0, 5000); }, {9, 1, 2, 4, 4, 5, 4095, 0}},
        {"the entry limit stops it", {9, 1, 2, 4, 4, 4, 4096, 0},
         [](SendAhead& s) { s.Finish(4, true, 0, 5000); }, {9, 1, 2, 4, 4, 0, 4096, 0}},
        {"one byte short of the byte limit goes on", {9, 12, 13, 20, 20, 20, 8, kMaxBytes - 2},
         [](SendAhead& s) { s.Finish(20, true, 1, kCount); }, {9, 12, 13, 20, 20, 21, 8, kMaxBytes - 1}},
        {"the byte limit stops it", {9, 12, 13, 20, 20, 20, 8, kMaxBytes - 1},
         [](SendAhead& s) { s.Finish(20, true, 1, kCount); }, {9, 12, 13, 20, 20, 0, 8, kMaxBytes}},

        {"entries taken unasked count as asked for", kRunning,
         [](SendAhead& s) { s.NoteTaken(9, 15); }, {9, 15, 16, 20, 20, 21, 8, 8000}},
        {"taking short of the range leaves it whole", {9, 12, 16, 20, 20, 21, 8, 8000},
         [](SendAhead& s) { s.NoteTaken(9, 14); }, {9, 14, 16, 20, 20, 21, 8, 8000}},
        {"taking the last one begun leaves nothing to adopt", kRunning,
         [](SendAhead& s) { s.NoteTaken(9, 20); }, {9, 20, 0, 0, 20, 21, 8, 8000}},
        {"what was taken from another chain tells nothing", kRunning,
         [](SendAhead& s) { s.NoteTaken(8, 15); }, kRunning},
        {"nor does nothing taken", kRunning,
         [](SendAhead& s) { s.NoteTaken(9, 0); }, kRunning},
        {"nor an entry asked for before", kRunning,
         [](SendAhead& s) { s.NoteTaken(9, 10); }, kRunning},

        {"adopting while a stream runs leaves it to run on", kRunning,
         [](SendAhead& s) { s.Adopt(15, false, kCount); }, {9, 15, 16, 20, 20, 21, 0, 0}},
        {"adopting the last one begun leaves nothing to adopt", kRunning,
         [](SendAhead& s) { s.Adopt(20, false, kCount); }, {9, 20, 0, 0, 20, 21, 0, 0}},
        {"adopting after a limit stopped sending ahead starts it again", {9, 12, 13, 20, 20, 0, 8, kMaxBytes},
         [](SendAhead& s) { s.Adopt(14, true, kCount); }, {9, 14, 15, 20, 20, 21, 0, 0}},
        {"but not past the archive's end", {9, 12, 13, 40, 40, 0, 28, 8000},
         [](SendAhead& s) { s.Adopt(14, true, kCount); }, {9, 14, 15, 40, 40, 0, 0, 0}},
        {"nor while a stream still runs", {9, 12, 13, 20, 20, 0, 8, kMaxBytes},
         [](SendAhead& s) { s.Adopt(14, false, kCount); }, {9, 14, 15, 20, 20, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SendAhead s = c.before;
        c.event(s);
        EXPECT_EQ(s, c.after) << c.label;
    }
}

TEST(SendAhead, WhichRequestAdopts)
{
    struct Case {
        SendAhead state;
        std::uint32_t entry;
        bool adopts;
    } cases[] = {
        {kRunning, 13, true},                         // the first begun ahead
        {kRunning, 20, true},                         // the last begun
        {kRunning, 12, false},                        // asked for before: a second request is served afresh
        {kRunning, 21, false},                        // not begun yet
        {kRunning, 3, false},                         // behind the chain
        {{9, 12, 0, 0, 12, 13, 0, 0}, 13, false},     // nothing begun ahead
        {{9, 15, 13, 20, 20, 21, 8, 0}, 14, false},   // taken before it was asked for
        {{9, 15, 13, 20, 20, 21, 8, 0}, 16, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.state.Adopts(c.entry), c.adopts) << testing::PrintToString(c.state) << ", entry " << c.entry;
}

TEST(SendAhead, OnlyPiecesNobodyAskedForWaitForCompany)
{
    struct Case {
        std::uint32_t entry;
        bool ahead;
        bool gathers;
    } cases[] = {
        {13, true, true},    // sent ahead, not asked for
        {12, true, false},   // sent ahead and adopted since: the caller waits for it
        {12, false, false},  // the answer to a request
    };
    for (const Case& c : cases)
        EXPECT_EQ(kRunning.Gathers(c.entry, c.ahead), c.gathers) << "entry " << c.entry;
}

}  // namespace
