#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "dos/dos.h"
#include "entry/fail.h"
#include "entry/libraries.h"
#include "entry/main.h"
#include "exec/exec.h"
#include "exec/resident.h"
#include "startup/child_process.h"

namespace {

using quillobrandex::main;

std::vector<std::string> g_trace;

void Record(CONST_STRPTR line)
{
    g_trace.emplace_back(line);
}

struct Needed {
    const char* name;
    ULONG version;
};

// main's libraries in the order it opens them.
const Needed kNeeded[] = {
    {"dos.library", 39},       {"graphics.library", 0},   {"cybergraphics.library", 0},
    {"intuition.library", 39}, {"muimaster.library", 19}, {"utility.library", 0},
};

// The trace of opening the first `count` libraries, then failing on the
// next when `failing` is set, then closing those that opened, latest first.
std::vector<std::string> ExpectedTrace(std::size_t count, bool failing)
{
    std::vector<std::string> trace;
    for (std::size_t i = 0; i < count; ++i)
        trace.push_back(std::string("open ") + kNeeded[i].name + " " + std::to_string(kNeeded[i].version) + " ok");
    if (failing)
        trace.push_back(std::string("open ") + kNeeded[count].name + " " + std::to_string(kNeeded[count].version) +
                        " null");
    for (std::size_t i = count; i-- > 0;)
        trace.push_back(std::string("close ") + kNeeded[i].name);
    return trace;
}

class Entry : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_trace.clear();
        SetLibraryTrace(Record);
    }
    void TearDown() override
    {
        SetLibraryTrace(nullptr);
        ResetResidentLibraries();
        SetCommandLine(0, nullptr);
    }

    // Runs main with the given arguments; what it wrote on standard output.
    static std::string RunMain(std::vector<const char*> argv)
    {
        argv.insert(argv.begin(), "quillobrandex");
        SetCommandLine(static_cast<int>(argv.size()), argv.data());
        testing::internal::CaptureStdout();
        int result = main(0, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0);
        return out;
    }

    static void ExpectAllClosed()
    {
        using namespace quillobrandex;
        for (Library* handle : {DOSBase, GfxBase, CyberGfxBase, IntuitionBase, MUIMasterBase, UtilityBase})
            EXPECT_EQ(handle, nullptr);
    }
};

TEST_F(Entry, AMissingOrOldLibraryEndsSilentlyClosingTheOthersInReverse)
{
    for (std::size_t i = 0; i < std::size(kNeeded); ++i) {
        std::vector<LONG> versions = {RESIDENT_ABSENT};
        if (kNeeded[i].version > 0)
            versions.push_back(static_cast<LONG>(kNeeded[i].version) - 1);
        for (LONG version : versions) {
            SCOPED_TRACE(std::string(kNeeded[i].name) + " at " + std::to_string(version));
            ResetResidentLibraries();
            SetResidentVersion(kNeeded[i].name, version);
            g_trace.clear();
            EXPECT_EQ(RunMain({"pack.lha"}), "");
            EXPECT_EQ(g_trace, ExpectedTrace(i, true));
            ExpectAllClosed();
        }
    }
}

TEST_F(Entry, WithoutTheOneArgumentItSaysSoAndClosesEverything)
{
    for (const auto& argv : {std::vector<const char*>{}, std::vector<const char*>{"a.lha", "b.lha"},
                             std::vector<const char*>{"INPUT"}}) {
        g_trace.clear();
        EXPECT_EQ(RunMain(argv), "No Args declared!\n");
        EXPECT_EQ(g_trace, ExpectedTrace(std::size(kNeeded), false));
        ExpectAllClosed();
    }
}

TEST_F(Entry, FailWithAMessageWritesItAsALineAndEndsWithTwenty)
{
    auto result = qbx_test::RunInChild([]() -> int {
        quillobrandex::MUIMasterBase = OpenLibrary("muimaster.library", 19);
        SetLibraryTrace([](CONST_STRPTR line) { std::fprintf(stderr, "%s\n", line); });
        quillobrandex::Fail(nullptr, "Could not create custom class.");
    });
    EXPECT_EQ(result.exitCode, 20);
    EXPECT_EQ(result.out, "Could not create custom class.\n");
    EXPECT_EQ(result.err, "close muimaster.library\n");
}

TEST_F(Entry, FailWithoutAMessageEndsSilentlyWithZero)
{
    auto result = qbx_test::RunInChild([]() -> int {
        quillobrandex::MUIMasterBase = OpenLibrary("muimaster.library", 19);
        SetLibraryTrace([](CONST_STRPTR line) { std::fprintf(stderr, "%s\n", line); });
        quillobrandex::Fail(nullptr, nullptr);
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "close muimaster.library\n");

    // With the toolkit closed already there is nothing to close.
    result = qbx_test::RunInChild([]() -> int {
        SetLibraryTrace([](CONST_STRPTR line) { std::fprintf(stderr, "%s\n", line); });
        quillobrandex::Fail(nullptr, nullptr);
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
}

TEST_F(Entry, BreakPendingWhenFailWritesEndsWithTheBreak)
{
    auto result = qbx_test::RunInChild([]() -> int {
        SetSignal(SIGBREAKF_CTRL_C, SIGBREAKF_CTRL_C);
        quillobrandex::Fail(nullptr, "Could not create custom class.");
    });
    EXPECT_EQ(result.exitCode, 20);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "***Break\n");
}

// The real executable, as a shell starts it.
qbx_test::ChildResult RunProgram(std::vector<std::string> args, rlim_t stack)
{
    return qbx_test::RunInChild([&] {
        rlimit limit{};
        getrlimit(RLIMIT_STACK, &limit);
        limit.rlim_cur = stack;
        setrlimit(RLIMIT_STACK, &limit);
        std::string program = QBX_BINARY_DIR "/src/quillobrandex";
        std::vector<char*> argv = {program.data()};
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        return 127;
    });
}

TEST(Program, SaysNoArgsDeclaredAndEndsWithZeroOnAnyStack)
{
    for (rlim_t stack : {rlim_t{8 * 1024 * 1024}, rlim_t{512 * 1024}}) {
        for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a.lha", "b.lha"}}) {
            SCOPED_TRACE("stack " + std::to_string(stack) + ", " + std::to_string(args.size()) + " arguments");
            auto result = RunProgram(args, stack);
            EXPECT_EQ(result.exitCode, 0);
            EXPECT_EQ(result.out, "No Args declared!\n");
        }
    }
}

}  // namespace
