#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include <poll.h>

#include "exec/exec.h"

namespace {

class TaskSignals : public ::testing::Test {
protected:
    void SetUp() override { SetSignal(0, 0xFFFFFFFFu); }
    void TearDown() override
    {
        SetWaitHandler(nullptr);
        SetSignal(0, 0xFFFFFFFFu);
    }
};

TEST_F(TaskSignals, AllocatesEachFreeBitOnceAboveTheSystemBits)
{
    std::set<BYTE> bits;
    for (;;) {
        BYTE bit = AllocSignal(-1);
        if (bit < 0)
            break;
        EXPECT_GE(bit, 16);
        EXPECT_LE(bit, 31);
        EXPECT_TRUE(bits.insert(bit).second);
    }
    EXPECT_EQ(bits.size(), 16u);
    EXPECT_EQ(AllocSignal(SIGBREAKB_CTRL_C), -1);  // the system's own

    BYTE some = *bits.begin();
    FreeSignal(some);
    EXPECT_EQ(AllocSignal(some), some);
    EXPECT_EQ(AllocSignal(some), -1);
    for (BYTE bit : bits)
        FreeSignal(bit);
}

TEST_F(TaskSignals, WaitReturnsAndClearsOnlyTheMaskedSignals)
{
    BYTE a = AllocSignal(-1);
    BYTE b = AllocSignal(-1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const ULONG fa = 1u << a, fb = 1u << b;

    Signal(FindTask(nullptr), fa | fb | SIGBREAKF_CTRL_C);
    EXPECT_EQ(Wait(fa | SIGBREAKF_CTRL_C), fa | SIGBREAKF_CTRL_C);
    EXPECT_EQ(SetSignal(0, 0), fb);
    EXPECT_EQ(Wait(fb), fb);
    EXPECT_EQ(SetSignal(0, 0), 0u);

    // SetSignal answers with what was raised before it changed the bits.
    EXPECT_EQ(SetSignal(fa, fa), 0u);
    EXPECT_EQ(SetSignal(0, fa), fa);
    EXPECT_EQ(Wait(0), 0u);  // a wait for nothing does not hang

    FreeSignal(a);
    FreeSignal(b);
}

TEST_F(TaskSignals, WaitBlocksUntilAnotherThreadSignals)
{
    BYTE bit = AllocSignal(-1);
    ASSERT_GE(bit, 0);
    const ULONG flag = 1u << bit;
    std::thread other([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Signal(FindTask(nullptr), SIGBREAKF_CTRL_F);  // not waited for
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Signal(FindTask(nullptr), flag);
    });
    EXPECT_EQ(Wait(flag), flag);
    other.join();
    EXPECT_EQ(SetSignal(0, 0), SIGBREAKF_CTRL_F);
    FreeSignal(bit);
}

TEST_F(TaskSignals, BreakHandlersTurnSigintAndSigtermIntoTheBreakSignal)
{
    ExecInstallBreakHandlers();
    for (int sig : {SIGINT, SIGTERM}) {
        std::raise(sig);
        EXPECT_EQ(Wait(SIGBREAKF_CTRL_C), SIGBREAKF_CTRL_C) << sig;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

ULONG g_handlerCalls = 0;
BYTE g_handlerBit = -1;

void RaiseOnSecondCall(ULONG mask)
{
    // Stands in for an event loop: returns once without a signal, then
    // raises the one waited for.
    EXPECT_NE(mask & (1u << g_handlerBit), 0u);
    if (++g_handlerCalls == 2)
        Signal(FindTask(nullptr), 1u << g_handlerBit);
}

TEST_F(TaskSignals, WaitHandlerTakesOverTheBlockingPart)
{
    g_handlerBit = AllocSignal(-1);
    ASSERT_GE(g_handlerBit, 0);
    g_handlerCalls = 0;
    SetWaitHandler(RaiseOnSecondCall);
    EXPECT_EQ(Wait(1u << g_handlerBit), 1u << g_handlerBit);
    EXPECT_EQ(g_handlerCalls, 2u);
    FreeSignal(g_handlerBit);
}

TEST_F(TaskSignals, WakeDescriptorIsReadableOnceASignalIsRaised)
{
    ExecDrainWakeFd();
    pollfd p{ExecWakeFd(), POLLIN, 0};
    ASSERT_GE(p.fd, 0);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    Signal(FindTask(nullptr), SIGBREAKF_CTRL_D);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    ExecDrainWakeFd();
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
