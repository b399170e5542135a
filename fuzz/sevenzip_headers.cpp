// The 7z client: its reader of the archive's own header, then each entry's
// data (with QBX_FUZZ_OWN_CODERS, always through our own folder coders, as
// encrypted archives are read). Both CRCs of the start header are mended first (where the header
// lies within the input), so that mutations reach the header's parser
// instead of ending at the check.
#include <zlib.h>

#include <vector>

#include "reader_target.h"
#include "xad/detail/bytes.h"

namespace {

void PutLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void MendCrcs(std::vector<std::uint8_t>& a)
{
    constexpr std::size_t kStart = 32;
    if (a.size() < kStart)
        return;
    std::uint64_t offset = xad::Le64(a.data() + 12);
    std::uint64_t size = xad::Le64(a.data() + 20);
    if (offset <= a.size() - kStart && size <= a.size() - kStart - offset)
        PutLe32(a.data() + 28, static_cast<std::uint32_t>(crc32_z(0, a.data() + kStart + offset, size)));
    PutLe32(a.data() + 8, static_cast<std::uint32_t>(crc32_z(0, a.data() + 12, 20)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> archive(data, data + size);
    MendCrcs(archive);
#ifdef QBX_FUZZ_OWN_CODERS
    static const xad::FormatClient kOwnCoders = {"7z", xad::kSevenZipClient.recognise, &xad::OpenSevenZipDecoding};
    return fuzz::ReadWithClient(kOwnCoders, archive.data(), archive.size());
#else
    return fuzz::ReadWithClient(xad::kSevenZipClient, archive.data(), archive.size());
#endif
}
