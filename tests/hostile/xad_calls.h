// What the archive library answered the program: every xadGetInfoA and
// xadFileUnArcA call, recorded on its way back (the test binary is linked
// with --wrap for the two), and the worker's peak memory seen after each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exec/types.h"

namespace hostile {

struct XadCall {
    bool unArc = false;  // xadFileUnArcA; otherwise xadGetInfoA
    std::string path;    // the output path, or the archive's
    LONG result = 0;
};

// The calls since the last take, oldest first.
std::vector<XadCall> TakeXadCalls();

// The largest VmHWM of the worker process read after any call since the
// last take, in bytes; 0 when no worker was running.
std::uint64_t TakeWorkerPeak();

// VmHWM of the process `pid` ("self" for this one), in bytes; 0 when it
// cannot be read.
std::uint64_t PeakResidentBytes(const std::string& pid);

}  // namespace hostile
