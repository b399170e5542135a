// Long work: what the library tells exec while it waits on its worker and
// writes a long entry, and how a stop, by the break signal or by the hook,
// ends a call.
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "exec/exec.h"
#include "support/archive_writer.h"
#include "xad/xad_settings.h"
#include "xad_fixtures.h"

namespace {

using namespace xad_test;
namespace fs = std::filesystem;

// Long enough to outrun what the worker can send ahead into the socket.
constexpr std::size_t kLongSize = std::size_t{24} << 20;

struct Seen {
    BusyReport report;
    bool outputThere;  // whether the watched output path existed then
};

std::vector<Seen> g_seen;
std::string g_watched;
std::function<BOOL(const BusyReport&)> g_answer;

BOOL Watch(const BusyReport* report)
{
    g_seen.push_back({*report, PathExists(g_watched)});
    return g_answer ? g_answer(*report) : FALSE;
}

// The first few reports take a frame each, so that the reports after them
// pass exec's once-per-frame gate.
BOOL SlowAtFirst(const BusyReport&)
{
    if (g_seen.size() <= 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(17));
    return FALSE;
}

std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class LongWork : public testing::Test {
protected:
    void SetUp() override
    {
        archive_ = dir_ / "long.zip";
        WriteFile(archive_, qbx_test::ZipOf({qbx_test::FileEntry("tiny.txt", "tiny\n"),
                                             qbx_test::FileEntry("long.bin", std::string(kLongSize, '\0'))},
                                            true));
        g_seen.clear();
        g_watched = dir_ / "long.bin";
        g_answer = nullptr;
        SetSignal(0, SIGBREAKF_CTRL_C);
        SetBusyHook(Watch);
    }
    void TearDown() override
    {
        SetBusyHook(nullptr);
        SetSignal(0, SIGBREAKF_CTRL_C);
        g_answer = nullptr;
    }

    ScratchDir dir_;
    std::string archive_;
};

TEST_F(LongWork, ReportsALongEntryFromBeforeItsFirstDataToItsEnd)
{
    g_answer = SlowAtFirst;
    ASSERT_EQ(Extract(archive_, 2, g_watched), XADERR_OK);
    EXPECT_EQ(fs::file_size(g_watched), kLongSize);

    std::size_t begins = 0, progress = 0;
    std::uint64_t last = 0;
    for (const Seen& seen : g_seen) {
        const BusyReport& r = seen.report;
        if (r.flags & BUSYF_BEGIN) {
            ++begins;
            EXPECT_EQ(r.done, 0u);
            EXPECT_EQ(r.total, kLongSize);
            EXPECT_FALSE(seen.outputThere) << "the entry began before its name could be shown";
        } else if (begins > 0) {
            ++progress;
            EXPECT_EQ(r.total, kLongSize);
            EXPECT_GE(r.done, last);
            EXPECT_LE(r.done, kLongSize);
            last = r.done;
        }
    }
    EXPECT_EQ(begins, 1u);
    EXPECT_GT(progress, 0u);
    EXPECT_GT(last, 0u);

    // An entry that comes whole is written at once: nothing begins.
    g_seen.clear();
    ASSERT_EQ(Extract(archive_, 1, dir_ / "tiny.txt"), XADERR_OK);
    for (const Seen& seen : g_seen)
        EXPECT_FALSE(seen.report.flags & BUSYF_BEGIN);
}

struct StopCase {
    const char* name;
    bool byBreak;     // the break signal, else the hook's answer
    bool fileThere;   // a file was at the output path before
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopsALongEntry : public LongWork, public testing::WithParamInterface<StopCase> {};

TEST_P(StopsALongEntry, LeavingNoPartOfItAndWhatWasThereIntact)
{
    const StopCase& c = GetParam();
    if (c.fileThere)
        WriteFile(g_watched, "old");
    g_answer = [&c](const BusyReport& r) -> BOOL {
        if (!(r.flags & BUSYF_BEGIN))
            return FALSE;
        if (c.byBreak)
            Signal(FindTask(nullptr), SIGBREAKF_CTRL_C);
        return c.byBreak ? FALSE : TRUE;
    };
    // Partial output would be kept after a failure: a stop is none.
    EXPECT_EQ(Extract(archive_, 2, g_watched, nullptr, true, true), XADERR_BREAK);
    if (c.fileThere) {
        EXPECT_EQ(ReadFile(g_watched), "old");
    }
    const std::vector<std::string> left =
        c.fileThere ? std::vector<std::string>{"long.bin", "long.zip"} : std::vector<std::string>{"long.zip"};
    EXPECT_EQ(Names(dir_.path()), left);
    EXPECT_EQ(xadWorkerPid(), 0) << "the worker goes on decoding the entry stopped";

    // The next call starts afresh.
    SetSignal(0, SIGBREAKF_CTRL_C);
    g_answer = nullptr;
    ASSERT_EQ(Extract(archive_, 2, g_watched), XADERR_OK);
    EXPECT_EQ(fs::file_size(g_watched), kLongSize);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopsALongEntry,
                         testing::Values(StopCase{"BreakNewFile", true, false}, StopCase{"BreakOldFile", true, true},
                                         StopCase{"QuitNewFile", false, false}, StopCase{"QuitOldFile", false, true}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(LongWork, ABreakStopsAListingWhileItWaitsAndACallBegunAfterIt)
{
    // A fresh worker must read the archive first: the listing waits.
    xadStopWorker();
    g_answer = [](const BusyReport&) -> BOOL {
        if (g_seen.size() == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(17));
            return FALSE;
        }
        Signal(FindTask(nullptr), SIGBREAKF_CTRL_C);
        return FALSE;
    };
    EXPECT_EQ(List(archive_).error, XADERR_BREAK);
    EXPECT_GE(g_seen.size(), 2u) << "stopped before it waited";
    // Still raised: a call begun now reads nothing.
    g_answer = nullptr;
    EXPECT_EQ(List(archive_).error, XADERR_BREAK);

    SetSignal(0, SIGBREAKF_CTRL_C);
    Listing listing = List(archive_);
    EXPECT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"tiny.txt", "long.bin"}));
}

}  // namespace
