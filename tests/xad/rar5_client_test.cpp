// The RAR 5 client's own walk of the file headers, on damaged archives.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "client_fixtures.h"
#include "xad/detail/clients.h"
#include "xad_fixtures.h"

namespace {

using xad_test::ScratchDir;

// A main header whose data size wraps the walk's offset round to the
// header itself: the walk must end, not go round it for ever (the worker
// then made no progress and was stopped).
TEST(Rar5ClientTest, DataSizeThatWrapsTheOffsetEndsTheWalk)
{
    ScratchDir dir;
    const std::string archive = dir / "wrap.rar";
    xad_test::WriteFile(archive, std::string("Rar!\x1a\x07\x01\x00"
                                             "\0\0\0\0"                  // header CRC, not checked by the walk
                                             "\x0c\x01\x02"              // size 12, main header, with data
                                             "\xef\xff\xff\xff\xff\xff\xff\xff\xff\x01",  // 2^64 - 17
                                             25));
    xad_test::WorkerTimeout timeout(2000);
    EXPECT_NE(xad_test::List(archive).error, XADERR_TIMEOUT);
}

// libarchive takes a name it cannot convert for a lack of memory when
// errno still says ENOMEM from an allocation refused earlier, and ends the
// process: this archive makes it refuse one (a window of 2^56 bytes), then
// gives a name that is not UTF-8. The worker must live on.
TEST(Rar5ClientTest, ARefusedAllocationBeforeABadNameDoesNotEndTheWorker)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer stops at the allocation libarchive asks for, before it is refused";
#endif
    auto source = client_test::SourceOf(std::string(QBX_SOURCE_DIR) +
                                        "/fuzz/corpus/rar5_headers/libarchive-exits-on-stale-enomem.rar");
    ASSERT_TRUE(source);
    LONG error = XADERR_OK;
    errno = ENOMEM;
    auto reader = xad::kRar5Client.open(*source, xad::Password{}, &error);
    EXPECT_TRUE(reader || error != XADERR_OK);
}

}  // namespace
