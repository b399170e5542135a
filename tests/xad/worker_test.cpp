// The worker process: the cache it shares with the library, reading ahead,
// and what happens when it hangs or dies.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "xad/xad_settings.h"
#include "xad_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using xad_test::Extract;
using xad_test::ReadFile;
using xad_test::ScratchDir;
using xad_test::WriteFile;

std::size_t SizeOf(int i)
{
    return i == 700 ? 300000 : 100 + 37 * static_cast<std::size_t>(i % 64);
}

// An archive of `count` small files f0000.txt... with known contents (and
// f700.txt larger than a packet).
std::string MakeArchive(const ScratchDir& dir, const std::vector<std::string>& command, int count)
{
    std::string tree = dir / "tree";
    mkdir(tree.c_str(), 0755);
    std::vector<std::string> cmd = command;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d.txt", i);
        WriteFile(tree + "/" + name, xad_test::SampleBytes(SizeOf(i), static_cast<unsigned>(i)));
        cmd.push_back(name);
    }
    std::string archive = dir / "many.arc";
    for (std::string& part : cmd) {
        if (part == "@")
            part = archive;
    }
    EXPECT_EQ(xad_test::Run(cmd, tree), 0);
    return archive;
}

std::string Expected(const xad_test::Listing& listing, ULONG entry)
{
    const std::string& name = listing.names[entry - 1];
    int i = std::stoi(name.substr(name.size() - 8, 4));
    return xad_test::SampleBytes(SizeOf(i), static_cast<unsigned>(i));
}

struct OrderCase {
    const char* label;
    const char* tool;
    std::vector<std::string> command;
};

class EntryOrder : public testing::TestWithParam<OrderCase> {};

// In order, with gaps, backwards and repeated: every request gets its own
// entry, whatever the worker had read ahead.
TEST_P(EntryOrder, EveryRequestGetsItsEntry)
{
    XAD_REQUIRE_TOOL(GetParam().tool);
    ScratchDir dir;
    std::string archive = MakeArchive(dir, GetParam().command, 40);
    xad_test::Listing listing = xad_test::List(archive);
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.names.size(), 40u);
    std::vector<ULONG> order;
    for (ULONG i = 1; i <= 40; ++i)
        order.push_back(i);
    for (ULONG i : {5u, 9u, 10u, 30u, 2u, 2u, 40u, 39u, 1u, 20u, 21u, 23u})
        order.push_back(i);
    int n = 0;
    for (ULONG entry : order) {
        std::string target = dir / ("out" + std::to_string(n++));
        ASSERT_EQ(Extract(archive, entry, target), XADERR_OK) << "entry " << entry;
        ASSERT_EQ(ReadFile(target), Expected(listing, entry)) << "entry " << entry;
    }
}

// Long runs forward are mostly served from what was sent ahead, several
// entries to a packet, with a request now and then; a large entry breaks
// the run. Asking again behind what was taken so must not be mistaken for
// an entry still on its way.
TEST_P(EntryOrder, LongRunsGetEveryEntry)
{
    XAD_REQUIRE_TOOL(GetParam().tool);
    ScratchDir dir;
    constexpr ULONG kCount = 1300;
    std::string archive = MakeArchive(dir, GetParam().command, static_cast<int>(kCount));
    xad_test::Listing listing = xad_test::List(archive);
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.names.size(), kCount);
    // Forward with gaps, as a selection of rows gives them.
    std::vector<ULONG> order;
    for (ULONG i = 1; i <= kCount; ++i)
        if (i % 7 != 3 && (i < 200 || i > 230))
            order.push_back(i);
    for (ULONG i : {600u, 1299u, 1300u, 3u, 4u})
        order.push_back(i);
    for (ULONG entry : order) {
        std::string target = dir / "out";
        ASSERT_EQ(Extract(archive, entry, target), XADERR_OK) << "entry " << entry;
        ASSERT_EQ(ReadFile(target), Expected(listing, entry)) << "entry " << entry;
        unlink(target.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EntryOrder,
    testing::Values(OrderCase{"zip", "zip", {"zip", "-qX", "@"}},
                    OrderCase{"tar_gzip", "bsdtar", {"bsdtar", "-czf", "@"}},
                    OrderCase{"sevenzip_solid", "7zz", {"7zz", "a", "-bd", "-t7z", "-ms=on", "@"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.label); });

TEST(Cache, DirectoryIsReusedWhileTheFileStaysTheSame)
{
    XAD_REQUIRE_TOOL("zip");
    ScratchDir dir;
    std::string archive = MakeArchive(dir, {"zip", "-qX", "@"}, 3);
    xadArchiveInfo* first = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    xadArchiveInfo* second = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    ASSERT_EQ(xadGetInfo(first, XAD_INFILENAME, archive.c_str(), TAG_DONE), XADERR_OK);
    ASSERT_EQ(xadGetInfo(second, XAD_INFILENAME, archive.c_str(), TAG_DONE), XADERR_OK);
    EXPECT_EQ(first->xai_FileInfo, second->xai_FileInfo);
    xadFreeInfo(first);
    // Another password is another reading.
    ASSERT_EQ(xadGetInfo(first, XAD_INFILENAME, archive.c_str(), XAD_PASSWORD, "pw", TAG_DONE), XADERR_OK);
    EXPECT_NE(first->xai_FileInfo, second->xai_FileInfo);
    // The directory of an archive info stays valid while it holds it.
    EXPECT_STREQ(second->xai_FileInfo->xfi_FileName, "f0000.txt");
    xadFreeInfo(first);
    xadFreeInfo(second);
    xadFreeObject(first, TAG_DONE);
    xadFreeObject(second, TAG_DONE);
}

TEST(Cache, ChangedFileIsReadAnew)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    std::string archive = dir / "c.zip";
    const char* make = "import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                       "for i, text in enumerate(sys.argv[2:]):\n"
                       "    z.writestr('e%d.txt' % i, text)\n"
                       "z.close()\n";
    ASSERT_EQ(xad_test::Python(make, {archive, "one", "two"}), 0);
    EXPECT_EQ(xad_test::List(archive).names, (std::vector<std::string>{"e0.txt", "e1.txt"}));
    ASSERT_EQ(Extract(archive, 2, dir / "out"), XADERR_OK);
    EXPECT_EQ(ReadFile(dir / "out"), "two");
    // Rewritten in place, same size and name: only the times differ.
    ASSERT_EQ(xad_test::Python(make, {archive, "uno", "dos"}), 0);
    ASSERT_EQ(Extract(archive, 2, dir / "out"), XADERR_OK);
    EXPECT_EQ(ReadFile(dir / "out"), "dos");
    ASSERT_EQ(xad_test::Python(make, {archive, "a", "b", "c"}), 0);
    EXPECT_EQ(xad_test::List(archive).names, (std::vector<std::string>{"e0.txt", "e1.txt", "e2.txt"}));
}

class Worker : public testing::Test {
protected:
    void SetUp() override
    {
        if (!xad_test::HaveTool("zip"))
            GTEST_SKIP() << "zip is not installed";
        archive_ = MakeArchive(dir_, {"zip", "-qX", "@"}, 3);
        ASSERT_EQ(xad_test::List(archive_).error, XADERR_OK);
    }

    // Runs `call` on another thread while the worker is stopped, and ends the
    // worker after `delay` with `signal` (0: leave it stopped).
    LONG CallWithStoppedWorker(const std::function<LONG()>& call, int signal, std::chrono::milliseconds delay)
    {
        pid_t pid = xadWorkerPid();
        EXPECT_GT(pid, 0);
        kill(pid, SIGSTOP);
        LONG result = -1;
        std::thread caller([&] { result = call(); });
        std::this_thread::sleep_for(delay);
        if (signal)
            kill(pid, signal);
        caller.join();
        return result;
    }

    ScratchDir dir_;
    std::string archive_;
};

TEST_F(Worker, KilledMidCallIsReplaced)
{
    xad_test::WorkerTimeout timeout(20000);
    pid_t before = xadWorkerPid();
    auto start = Clock::now();
    LONG result = CallWithStoppedWorker([&] { return Extract(archive_, 2, dir_ / "out"); }, SIGKILL,
                                        std::chrono::milliseconds(200));
    EXPECT_EQ(result, XADERR_WORKER);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(xad_test::PathExists(dir_ / "out"));
    // The next call runs on a new worker, with the directory still cached.
    ASSERT_EQ(Extract(archive_, 2, dir_ / "out"), XADERR_OK);
    EXPECT_NE(xadWorkerPid(), before);
    EXPECT_EQ(ReadFile(dir_ / "out"), xad_test::SampleBytes(137, 1));
}

TEST_F(Worker, StuckWorkerTimesOut)
{
    xad_test::WorkerTimeout timeout(300);
    pid_t before = xadWorkerPid();
    auto start = Clock::now();
    LONG result = CallWithStoppedWorker([&] { return Extract(archive_, 1, dir_ / "out"); }, 0,
                                        std::chrono::milliseconds(0));
    EXPECT_EQ(result, XADERR_TIMEOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(xadWorkerPid(), 0);
    EXPECT_NE(kill(before, 0), 0);  // gone and reaped
    ASSERT_EQ(Extract(archive_, 1, dir_ / "out"), XADERR_OK);
}

TEST_F(Worker, DeathBetweenCallsGoesUnnoticed)
{
    pid_t before = xadWorkerPid();
    kill(before, SIGKILL);
    usleep(50000);
    ASSERT_EQ(Extract(archive_, 3, dir_ / "out"), XADERR_OK);
    EXPECT_NE(xadWorkerPid(), before);
}

TEST_F(Worker, MissingExecutableIsAnError)
{
    xadStopWorker();
    xadSetWorkerPath((dir_ / "no-such-worker").c_str());
    EXPECT_EQ(xad_test::List(archive_).error, XADERR_WORKER);
    xadSetWorkerPath(nullptr);
    EXPECT_EQ(xad_test::List(archive_).error, XADERR_OK);
}

// Debian's libarchive 3.6.2 loops forever on these; the call must end, and
// the library work on.
TEST(LoopingArchives, EndWithinSeconds)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    xad_test::WorkerTimeout timeout(1000);
    ScratchDir dir;
    for (const char* name : {"rar5/test_read_format_rar5_dirdata.rar",
                             "rar5/test_read_format_rar5_bad_window_sz_in_mltarc_file.rar",
                             "iso/test_read_format_iso_rockridge_ce_loop.iso"}) {
        SCOPED_TRACE(name);
        auto start = Clock::now();
        xad_test::Listing listing = xad_test::List(corpus + "/" + name);
        std::vector<LONG> results = {listing.error};
        for (ULONG entry = 1; entry <= listing.names.size(); ++entry)
            results.push_back(Extract(corpus + "/" + name, entry, dir / "out"));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
        bool failed = false;
        for (LONG r : results)
            failed = failed || r != XADERR_OK;
        EXPECT_TRUE(failed || (listing.archiveFlags & XADAIF_DAMAGED));
    }
    EXPECT_EQ(xad_test::List(corpus + "/zip/commonscompress_bla.zip").error, XADERR_OK);
}

}  // namespace
