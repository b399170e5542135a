/*
 * Exercises the program's start and end at three levels. main is called in this process with
 * chosen library versions and arguments, and its opens and closes are compared with an expected
 * trace. Fail ends the process, so it runs in a child whose exit code and output are examined. The
 * built executable is started with its own stack limit, environment and input, including X
 * displays that are missing or refuse the client.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dos/dos.h"
#include "entry/fail.h"
#include "entry/libraries.h"
#include "entry/main.h"
#include "exec/exec.h"
#include "exec/resident.h"
#include "posix/fd.h"
#include "posix/io.h"
#include "startup/child_process.h"

namespace {

using quillobrandex::main;

// Record adds to this during a run and the tests compare it afterwards. It must be cleared before
// each run that is compared, or lines from the previous run would count.
std::vector<std::string> g_trace;

void Record(CONST_STRPTR line)
{
    g_trace.emplace_back(line);
}

// Name and version as they appear in the trace. For version 0 there is no older version to try, so
// such a library is only tested as absent.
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
    // With count 1 and failing set, the trace is "open dos.library 39 ok", "open graphics.library
    // 0 null", "close dos.library".
    std::vector<std::string> trace;
    for (std::size_t i = 0; i < count; ++i)
        trace.push_back(std::string("open ") + kNeeded[i].name + " " + std::to_string(kNeeded[i].version) + " ok");
    // Failing needs count to be below the table's size, since the entry at count is the one that
    // fails.
    if (failing)
        trace.push_back(std::string("open ") + kNeeded[count].name + " " + std::to_string(kNeeded[count].version) +
                        " null");
    // The test comes before the decrement, so the body sees count - 1 down to 0, and a count of 0
    // skips the loop although the index is unsigned.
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
    // Trace hook, library versions and command line outlive a fixture object, so they are put back
    // here for the next test.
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
        // The pointer is taken after the insertion, which may move the vector's storage, and argv
        // stays alive until main has returned.
        SetCommandLine(static_cast<int>(argv.size()), argv.data());
        testing::internal::CaptureStdout();
        // main receives no arguments of its own here; they reach it through SetCommandLine.
        int result = main(0, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        // Zero is expected even when a library could not be opened; only the trace and the output
        // tell the cases apart.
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
        // Each library is tried as absent and, if it asks for a version, as one version too old:
        // dos.library at 38 when 39 is needed.
        std::vector<LONG> versions = {RESIDENT_ABSENT};
        if (kNeeded[i].version > 0)
            versions.push_back(static_cast<LONG>(kNeeded[i].version) - 1);
        for (LONG version : versions) {
            SCOPED_TRACE(std::string(kNeeded[i].name) + " at " + std::to_string(version));
            // Undoes the previous round; otherwise an earlier library would still fail first and
            // cut the trace short.
            ResetResidentLibraries();
            SetResidentVersion(kNeeded[i].name, version);
            g_trace.clear();
            // A valid argument is passed, so the empty output cannot be confused with the message
            // about missing arguments.
            EXPECT_EQ(RunMain({"pack.lha"}), "");
            EXPECT_EQ(g_trace, ExpectedTrace(i, true));
            ExpectAllClosed();
        }
    }
}

TEST_F(Entry, WithoutTheOneArgumentItSaysSoAndClosesEverything)
{
    // No argument, one too many, and the bare keyword INPUT with no value after it.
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
        // Opened before the trace is switched on, so that only the close is reported.
        quillobrandex::MUIMasterBase = OpenLibrary("muimaster.library", 19);
        // Written to standard error because the parent reads the child's output, not the child's
        // g_trace.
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
    // The message decides the exit code: 20 with one, 0 without.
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
        // The second argument is the mask, so only the Ctrl-C flag is set. Writing the message
        // then meets the pending break, which replaces the message.
        SetSignal(SIGBREAKF_CTRL_C, SIGBREAKF_CTRL_C);
        quillobrandex::Fail(nullptr, "Could not create custom class.");
    });
    EXPECT_EQ(result.exitCode, 20);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "***Break\n");
}

// Environment changes for the program: a value, or nullopt to unset.
using Environment = std::vector<std::pair<const char*, std::optional<std::string>>>;

// The real executable, as a shell starts it, with `input` on its
// standard input.
qbx_test::ChildResult RunProgram(std::vector<std::string> args, rlim_t stack = 8 * 1024 * 1024,
                                 const Environment& env = {}, const std::string& input = "")
{
    return qbx_test::RunInChild([&] {
        int fds[2];
        // The input is written whole before the program starts to read, so it must fit in the
        // pipe's buffer.
        if (pipe(fds) == 0) {
            (void)!write(fds[1], input.data(), input.size());
            // With no writer left, the program sees end of file after the input, or at once when
            // the input is empty.
            close(fds[1]);
            dup2(fds[0], STDIN_FILENO);
            close(fds[0]);
        }
        rlimit limit{};
        getrlimit(RLIMIT_STACK, &limit);
        // Only the soft limit changes; the hard limit is written back as it was read. The new
        // program image gets its stack under this limit.
        limit.rlim_cur = stack;
        setrlimit(RLIMIT_STACK, &limit);
        // Applied in the child, so the test process keeps its own environment.
        for (const auto& [name, value] : env) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
        std::string program = QBX_BINARY_DIR "/src/quillobrandex";
        std::vector<char*> argv = {program.data()};
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; 127 is what shells return for a command they cannot find.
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

// The shell's conventions: a usage, the version, and "?" for the template.
TEST(Program, AnswersHelpVersionAndTheQuestionMark)
{
    auto help = RunProgram({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: quillobrandex ARCHIVE", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("./--help"), std::string::npos) << help.out;

    auto version = RunProgram({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "Quillobrandex 1.1 (27.06.14)\n");

    // The line read stands for the command line: two archives do not fit.
    for (const char* line : {"a.lha b.lha\n", ""}) {
        // The empty line stands for end of file straight after the prompt. Prompt and message
        // share a line because the input is not echoed.
        auto asked = RunProgram({"?"}, 8 * 1024 * 1024, {}, line);
        EXPECT_EQ(asked.exitCode, 0);
        EXPECT_EQ(asked.out, "INPUT/A: No Args declared!\n") << line;
    }
}

// A TCP port on the loopback address in the range of X displays
// (6000 + n), listening; its display number, or -1.
int ListenAsDisplay(posix::Fd& listener)
{
    // Tries ports 6090 to 6189 and moves on when one is taken. Each try uses a new socket.
    for (int display = 90; display < 190; ++display) {
        listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(6000 + display));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener && bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener.get(), 4) == 0)
            return display;
    }
    listener.Reset();
    return -1;
}

// An X server that turns every client away, as one does that finds no
// authorisation for it: the setup is answered "failed".
class RefusingServer {
public:
    RefusingServer()
    {
        display_ = ListenAsDisplay(listener_);
        // Without a port no thread is started, and the destructor relies on that through
        // joinable().
        if (display_ < 0)
            return;
        thread_ = std::thread([this] {
            for (;;) {
                // Blocks until a client connects or the destructor shuts the listener down, which
                // makes accept fail and ends the loop.
                posix::Fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!client || stop_)
                    return;
                // Twelve bytes are the fixed part of an X client's setup request.
                char setup[12];
                (void)posix::ReadExactly(client.get(), setup, sizeof setup);
                const std::string reason = "No protocol specified";
                // Rounds up to a multiple of four: the 21 characters of the reason become 24.
                const std::size_t padded = (reason.size() + 3) / 4 * 4;
                // Status 0 means failed, then come the reason's length 21, protocol 11.0 and the
                // length of the rest in four-byte units, 24 / 4 = 6. The two-byte fields have the
                // low byte first.
                std::string reply = {0, static_cast<char>(reason.size()), 11, 0, 0, 0,
                                     static_cast<char>(padded / 4), 0};
                reply += reason + std::string(padded - reason.size(), '\0');
                (void)posix::WriteAll(client.get(), reply.data(), reply.size());
            }
        });
    }
    ~RefusingServer()
    {
        if (!thread_.joinable())
            return;
        // Set before the shutdown, so a client accepted at the last moment also ends the loop. The
        // join must come before the members go, since the thread uses them.
        stop_ = true;
        shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    // The thread holds a pointer to this object, so it must stay where it is.
    RefusingServer(const RefusingServer&) = delete;
    RefusingServer& operator=(const RefusingServer&) = delete;

    // "", when no port could be had.
    std::string display() const { return display_ < 0 ? "" : "127.0.0.1:" + std::to_string(display_); }

private:
    posix::Fd listener_;
    int display_ = -1;
    // Atomic because the destructor writes it while the serving thread may be reading it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// No display, one that is not there, one that refuses: the application
// cannot be made, which the program says and ends with 20 (and never with
// the GUI library's abort).
TEST(Program, WithoutADisplaySaysItCannotCreateTheAppAndEndsWith20)
{
    RefusingServer refusing;
    ASSERT_FALSE(refusing.display().empty()) << "no loopback port free for a display";
    posix::Fd unused;
    // The refusing server still holds its port, so this search must find a different number.
    const int absent = ListenAsDisplay(unused);
    ASSERT_GE(absent, 0);
    unused.Reset();  // nothing listens there now

    const std::pair<const char*, std::optional<std::string>> displays[] = {
        {"unset", std::nullopt},
        {"not there", "127.0.0.1:" + std::to_string(absent)},
        {"refusing", refusing.display()},
    };
    for (const auto& [what, display] : displays) {
        SCOPED_TRACE(what);
        // Platform choice and Wayland display are unset, so that DISPLAY alone differs between the
        // cases.
        auto result = RunProgram({"pack.lha"}, 8 * 1024 * 1024,
                                 {{"QT_QPA_PLATFORM", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"DISPLAY", display}});
        // An abort would show up here as a signal.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 20);
        EXPECT_EQ(result.out, "I can't create the app!\n");
    }
}

}  // namespace
