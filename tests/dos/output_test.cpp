#include <gtest/gtest.h>

#include <string>

#include "dos/dos.h"
#include "exec/exec.h"

namespace {

template <typename... Args>
std::string Captured(CONST_STRPTR format, Args... args)
{
    testing::internal::CaptureStdout();
    LONG written = Printf(format, args...);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, static_cast<LONG>(out.size()));
    return out;
}

TEST(Printf, Conversions)
{
    EXPECT_EQ(Captured("No Args declared!\n"), "No Args declared!\n");
    EXPECT_EQ(Captured("%s\n", "Could not create custom class."), "Could not create custom class.\n");
    EXPECT_EQ(Captured("%ld %d %lu %u", LONG{-5}, 42, ULONG{4000000000u}, 7u), "-5 42 4000000000 7");
    EXPECT_EQ(Captured("%x %lx %X", 255u, ULONG{0xDEADBEEF}, 0xABu), "ff deadbeef AB");
    EXPECT_EQ(Captured("%c%c %% 100%%", 'o', 'k'), "ok % 100%");
    EXPECT_EQ(Captured("[%5ld|%-5ld|%05ld|%03ld]", LONG{42}, LONG{42}, LONG{-42}, LONG{1234}), "[   42|42   |-0042|1234]");
    EXPECT_EQ(Captured("[%6s|%-6s|%.3s]", "ab", "ab", "abcdef"), "[    ab|ab    |abc]");
    EXPECT_EQ(Captured("%s|%q|%", static_cast<const char*>(nullptr)), "|%q|%");
}

TEST(PutStr, WritesTheTextAsItIs)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(PutStr("50% off\n"), 8);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "50% off\n");
}

TEST(BreakOnOutput, PendingCtrlCEndsTheProgramWithTwenty)
{
    EXPECT_EXIT(
        {
            SetSignal(SIGBREAKF_CTRL_C, SIGBREAKF_CTRL_C);
            Printf("never shown\n");
        },
        testing::ExitedWithCode(20), "^\\*\\*\\*Break\n$");
    EXPECT_EXIT(
        {
            Signal(FindTask(nullptr), SIGBREAKF_CTRL_C);
            PutStr("never shown\n");
        },
        testing::ExitedWithCode(20), "^\\*\\*\\*Break\n$");
}

TEST(BreakOnOutput, OtherSignalsDoNotStopOutput)
{
    SetSignal(SIGBREAKF_CTRL_D, SIGBREAKF_CTRL_D);
    EXPECT_EQ(Captured("still here"), "still here");
    SetSignal(0, SIGBREAKF_CTRL_D);
}

}  // namespace
