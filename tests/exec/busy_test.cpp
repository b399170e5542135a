#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "exec/exec.h"

namespace {

std::vector<BusyReport> g_reports;
BOOL g_answer = FALSE;

BOOL Record(const BusyReport* report)
{
    g_reports.push_back(*report);
    // Work started from within the hook never reaches it again.
    (void)ExecBusy(0, 0, BUSYF_BEGIN);
    return g_answer;
}

class Busy : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_reports.clear();
        g_answer = FALSE;
        SetSignal(0, SIGBREAKF_CTRL_C);
        SetBusyHook(Record);
    }
    void TearDown() override
    {
        SetBusyHook(nullptr);
        SetSignal(0, SIGBREAKF_CTRL_C);
    }
};

TEST_F(Busy, BeginsPassAtOnceOtherReportsAtMostOncePerFrame)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ExecBusy(1, 10, 0));
    EXPECT_FALSE(ExecBusy(2, 10, 0));
    EXPECT_FALSE(ExecBusy(0, 20, BUSYF_BEGIN));
    EXPECT_FALSE(ExecBusy(3, 20, 0));
    const bool withinFrame = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(16);
    ASSERT_GE(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].done, 1u);
    EXPECT_EQ(g_reports[0].total, 10u);
    EXPECT_EQ(g_reports[0].flags, 0u);
    if (withinFrame) {  // a machine that stalled this long may pass the others too
        ASSERT_EQ(g_reports.size(), 2u);
        EXPECT_EQ(g_reports[1].total, 20u);
        EXPECT_EQ(g_reports[1].flags, BUSYF_BEGIN);
    }
}

TEST_F(Busy, StopsWhenTheHookAsksOrTheBreakIsRaised)
{
    g_answer = TRUE;
    EXPECT_TRUE(ExecBusy(0, 0, BUSYF_BEGIN));
    g_answer = FALSE;
    EXPECT_FALSE(ExecBusy(0, 0, BUSYF_BEGIN));

    // The break stops work with or without a hook, also between the hook's
    // frames, and stays raised for the event loop's Wait.
    Signal(FindTask(nullptr), SIGBREAKF_CTRL_C);
    EXPECT_TRUE(ExecBusy(0, 0, 0));
    SetBusyHook(nullptr);
    EXPECT_TRUE(ExecBusy(0, 0, 0));
    EXPECT_EQ(SetSignal(0, 0) & SIGBREAKF_CTRL_C, SIGBREAKF_CTRL_C);
}

TEST_F(Busy, OnlyTheHooksOwnThreadReachesIt)
{
    std::thread other([] {
        EXPECT_FALSE(ExecBusy(0, 0, BUSYF_BEGIN));
        Signal(FindTask(nullptr), SIGBREAKF_CTRL_C);
        EXPECT_TRUE(ExecBusy(0, 0, BUSYF_BEGIN));  // the break is everyone's
    });
    other.join();
    EXPECT_TRUE(g_reports.empty());
}

}  // namespace
