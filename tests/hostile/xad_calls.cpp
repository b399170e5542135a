#include "hostile/xad_calls.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "xad/xad_settings.h"
#include "xad/xadmaster.h"

// The linker's names for xadGetInfoA and xadFileUnArcA; CMakeLists.txt wraps
// the same two.
#define QBX_GETINFO _Z11xadGetInfoAP14xadArchiveInfoPK7TagItem
#define QBX_UNARC _Z13xadFileUnArcAP14xadArchiveInfoPK7TagItem
#define QBX_JOIN(a, b) a##b
#define QBX_REAL_OF(sym) QBX_JOIN(__real_, sym)
#define QBX_WRAP_OF(sym) QBX_JOIN(__wrap_, sym)

namespace hostile {

namespace {

std::vector<XadCall> gCalls;
std::uint64_t gWorkerPeak = 0;

std::string TagText(const TagItem* tags, Tag wanted)
{
    for (const TagItem* item = tags; item->ti_Tag != TAG_DONE; ++item) {
        if (item->ti_Tag == wanted && item->ti_Data)
            return reinterpret_cast<const char*>(item->ti_Data);
    }
    return {};
}

void Record(bool unArc, std::string path, LONG result)
{
    gCalls.push_back({unArc, std::move(path), result});
    if (const int pid = xadWorkerPid(); pid > 0)
        gWorkerPeak = std::max(gWorkerPeak, PeakResidentBytes(std::to_string(pid)));
}

}  // namespace

std::vector<XadCall> TakeXadCalls()
{
    std::vector<XadCall> calls;
    calls.swap(gCalls);
    return calls;
}

std::uint64_t TakeWorkerPeak()
{
    return std::exchange(gWorkerPeak, 0);
}

std::uint64_t PeakResidentBytes(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            std::uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

}  // namespace hostile

extern "C" {

LONG QBX_REAL_OF(QBX_GETINFO)(xadArchiveInfo* ai, const TagItem* tags);
LONG QBX_REAL_OF(QBX_UNARC)(xadArchiveInfo* ai, const TagItem* tags);

LONG QBX_WRAP_OF(QBX_GETINFO)(xadArchiveInfo* ai, const TagItem* tags)
{
    const LONG result = QBX_REAL_OF(QBX_GETINFO)(ai, tags);
    hostile::Record(false, hostile::TagText(tags, XAD_INFILENAME), result);
    return result;
}

LONG QBX_WRAP_OF(QBX_UNARC)(xadArchiveInfo* ai, const TagItem* tags)
{
    const LONG result = QBX_REAL_OF(QBX_UNARC)(ai, tags);
    hostile::Record(true, hostile::TagText(tags, XAD_OUTFILENAME), result);
    return result;
}

}  // extern "C"
