// The worker run on a thread of this process through a starter of the
// caller's own, in place of the spawned executable.
#include <gtest/gtest.h>

#include <unistd.h>

#include "xad/detail/worker_thread.h"
#include "xad/xad_settings.h"
#include "xad_fixtures.h"

namespace {

using xad_test::Hex;
using xad_test::ScratchDir;

// Sets a starter for one test; the worker and its threads are gone after.
class Starter {
public:
    explicit Starter(xadWorkerStarter start)
    {
        xadStopWorker();
        xadSetWorkerStarter(start);
    }
    ~Starter()
    {
        xadStopWorker();
        xad::JoinWorkerThreads();
        xadSetWorkerStarter(nullptr);
    }
};

bool Refuse(int socket, int progress)
{
    close(socket);
    close(progress);
    return false;
}

TEST(WorkerStarterTest, WorkerOnAThreadListsAndUnpacks)
{
    ScratchDir dir;
    const std::string archive = dir / "a.zip";
    ASSERT_EQ(xad_test::Python(xad_test::kMakeZip, {archive, Hex("one.txt") + ":0:first", Hex("two.txt") + ":0:second"}),
              0);
    Starter starter(&xad::StartWorkerThread);
    xad_test::Listing listing = xad_test::List(archive);
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(xadWorkerPid(), static_cast<int>(getpid()));
    ASSERT_EQ(xad_test::Extract(archive, 2, dir / "out.txt"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(dir / "out.txt"), "second");
}

TEST(WorkerStarterTest, StarterThatFailsIsAWorkerError)
{
    ScratchDir dir;
    const std::string archive = dir / "a.zip";
    ASSERT_EQ(xad_test::Python(xad_test::kMakeZip, {archive, Hex("one.txt") + ":0:first"}), 0);
    Starter starter(&Refuse);
    EXPECT_EQ(xad_test::List(archive).error, XADERR_WORKER);
    EXPECT_EQ(xadWorkerPid(), 0);
}

}  // namespace
