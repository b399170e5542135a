#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "dos/dos.h"
#include "exec/exec.h"
#include "exec/resident.h"
#include "startup/child_process.h"
#include "startup/startup.h"

namespace {

constexpr ULONG kMinimumStack = 2000000;

char kProgram[] = "quillobrandex";
char* kArgv[] = {kProgram, nullptr};

int Start(StartupEntry entry, char** argv = kArgv)
{
    int argc = 0;
    while (argv[argc])
        ++argc;
    return StartupRun(argc, argv, entry, kMinimumStack);
}

void LowerStackLimit(rlim_t bytes)
{
    rlimit limit{};
    getrlimit(RLIMIT_STACK, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_STACK, &limit);
}

// Uses about 1.4 MB of stack: more than a 512 KB stack holds.
__attribute__((noinline)) int UseStack(int depth)
{
    volatile char frame[64 * 1024];
    frame[0] = static_cast<char>(depth);
    frame[sizeof frame - 1] = static_cast<char>(depth);
    if (depth == 0)
        return frame[0];
    return UseStack(depth - 1) + frame[sizeof frame - 1] - depth;
}

TEST(Startup, RunsMainOnTheProcessStackWhenItIsLargeEnough)
{
    auto result = qbx_test::RunInChild([] {
        LowerStackLimit(8 * 1024 * 1024);
        return Start([](int, char**) { return StartupStackSize() == 8 * 1024 * 1024 ? 7 : 1; });
    });
    EXPECT_EQ(result.exitCode, 7);  // main's result is the exit code
}

TEST(Startup, GivesMainAStackOfExactlyTheMinimumWhenTheProcessHasLess)
{
    static pthread_t outer;
    auto result = qbx_test::RunInChild([] {
        LowerStackLimit(512 * 1024);
        outer = pthread_self();
        return Start([](int, char**) {
            if (StartupStackSize() != kMinimumStack || !pthread_equal(outer, pthread_self()))
                return 1;
            return UseStack(22) == 0 ? 0 : 2;
        });
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(Startup, EndsWithTwentyBeforeMainWhenTheStackCannotBeHad)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address space limit would starve the sanitizer's own allocations";
#else
    auto result = qbx_test::RunInChild([] {
        LowerStackLimit(512 * 1024);
        // Leave less address space than the new stack needs.
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        rlimit space{used + 1024 * 1024, used + 1024 * 1024};
        setrlimit(RLIMIT_AS, &space);
        return Start([](int, char**) {
            PutStr("main ran\n");
            return 0;
        });
    });
    EXPECT_EQ(result.exitCode, 20);
    EXPECT_EQ(result.out, "");
#endif
}

void PrintTrace(CONST_STRPTR line)
{
    std::printf("%s\n", line);
}

TEST(Startup, HoldsADosHandleAroundMain)
{
    auto result = qbx_test::RunInChild([] {
        SetLibraryTrace(PrintTrace);
        return Start([](int, char**) {
            std::printf("main\n");
            return 0;
        });
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "open dos.library 0 ok\nmain\nclose dos.library\n");
}

TEST(Startup, HandsTheArgumentsToTheParser)
{
    static char spaced[] = "my pack.lha";
    static char* argv[] = {kProgram, spaced, nullptr};
    auto result = qbx_test::RunInChild([] {
        return Start(
            [](int, char**) {
                IPTR args[1] = {};
                RDArgs* parse = ReadArgs("INPUT/A", args, nullptr);
                if (!parse)
                    return 1;
                Printf("%s\n", reinterpret_cast<const char*>(args[0]));
                FreeArgs(parse);
                return 0;
            },
            argv);
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "my pack.lha\n");
}

// "--help" and "--version" alone are answered before the program runs;
// anything else, "./--help" included, goes to the program.
TEST(Startup, AnswersHelpAndVersionAndLeavesEverythingElseToTheProgram)
{
    static const StartupTexts texts = {"usage text\n", "version text\n"};
    struct Case {
        std::vector<std::string> args;
        const StartupTexts* texts;
        std::string out;  // "ran" when the program ran
    };
    const Case cases[] = {
        {{"--help"}, &texts, "usage text\n"},
        {{"--version"}, &texts, "version text\n"},
        {{"./--help"}, &texts, "ran"},
        {{"--help", "x.lha"}, &texts, "ran"},
        {{"--HELP"}, &texts, "ran"},
        {{"--help"}, nullptr, "ran"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.texts ? "" : " without texts"));
        auto result = qbx_test::RunInChild([&] {
            std::vector<char*> argv = {kProgram};
            for (const std::string& arg : c.args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            return StartupRun(static_cast<int>(argv.size() - 1), argv.data(),
                              [](int, char**) { return PutStr("ran") < 0 ? 1 : 3; }, kMinimumStack, c.texts);
        });
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.exitCode, c.out == "ran" ? 3 : 0);
    }
}

TEST(Startup, CtrlCAndTermRaiseTheBreakSignalInsteadOfEndingTheProcess)
{
    for (int sig : {SIGINT, SIGTERM}) {
        static int which;
        which = sig;
        auto result = qbx_test::RunInChild([] {
            return Start([](int, char**) {
                kill(getpid(), which);
                return Wait(SIGBREAKF_CTRL_C) == SIGBREAKF_CTRL_C ? 0 : 1;
            });
        });
        EXPECT_EQ(result.signal, 0) << sig;
        EXPECT_EQ(result.exitCode, 0) << sig;
    }
}

TEST(Startup, BreakWhileWritingEndsWithTwenty)
{
    auto result = qbx_test::RunInChild([] {
        return Start([](int, char**) {
            kill(getpid(), SIGINT);
            Printf("No Args declared!\n");
            return 0;
        });
    });
    EXPECT_EQ(result.exitCode, 20);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "***Break\n");
}

TEST(Startup, OpensMissingStandardStreamsOnDevNull)
{
    auto result = qbx_test::RunInChild([] {
        close(STDOUT_FILENO);
        return Start([](int, char**) {
            char target[64] = {};
            ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
            return n > 0 && std::string(target) == "/dev/null" ? 0 : 1;
        });
    });
    EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
