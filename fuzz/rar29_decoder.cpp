// The decoder of RAR 2.9 compression over two files of one solid stream.
// The input's first seven bytes choose each file's unpacked size (up to
// 256 KiB) and where the first file's packed bytes end; the rest is the
// packed data. The first file decoded alone must give what it gives as the
// start of the stream.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xad/detail/rar29_decoder.h"
#include "xad/xadmaster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 7)
        return 0;
    const std::size_t first = data[0] | (data[1] << 8) | ((data[2] & 3u) << 16);
    const std::size_t second = data[3] | (data[4] << 8) | (((data[2] >> 2) & 3u) << 16);
    const std::span<const unsigned char> packed(data + 7, size - 7);
    const std::size_t split = std::min<std::size_t>(data[5] | (data[6] << 8), packed.size());
    const xad::rar29::PackedFile files[] = {{packed.first(split), first}, {packed.subspan(split), second}};

    std::vector<unsigned char> both, alone;
    const LONG result = xad::rar29::DecodeSolid(files, &both, xad::rar29::kMinWindow);
    const LONG aloneResult = xad::rar29::DecodeSolid(std::span(files, 1), &alone, xad::rar29::kMinWindow);
    fuzz::Check(result == XADERR_OK || result == XADERR_ILLEGALDATA || result == XADERR_NOTSUPPORTED,
                "an expected error", std::to_string(result));
    if (result == XADERR_OK) {
        fuzz::Check(aloneResult == XADERR_OK && both.size() == first + second &&
                        std::equal(alone.begin(), alone.end(), both.begin()),
                    "the first file decodes alone as in the stream", std::to_string(aloneResult));
    }
    return 0;
}
