// The RAR 5 client's own walk of the file headers, on damaged archives.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
