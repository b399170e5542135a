// The decoder of the Amiga LZX compression method. The input's first four
// bytes choose the unpacked size (up to 256 KiB) and the pieces it is read
// and taken in; the rest is the packed stream. The stream is decoded twice,
// whole and in uneven pieces of Decode and Skip: both must give the same
// answer, and the same bytes where the whole succeeds.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xad/detail/lzx_decoder.h"
#include "xad/xadmaster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::size_t unpacked = data[0] | (data[1] << 8) | ((data[2] & 3u) << 16);
    std::uint32_t seed = data[3] | 1u;
    const std::vector<unsigned char> packed(data + 4, data + size);

    std::vector<unsigned char> whole;
    const LONG wholeResult = xad::lzx::DecodeAll(packed, unpacked, &whole);

    auto next = [&seed](std::size_t most) {
        seed = seed * 1103515245u + 12345u;
        return 1 + (seed >> 8) % most;
    };
    std::size_t at = 0;
    xad::lzx::Decoder decoder([&](unsigned char* buffer, std::size_t room) -> long {
        const std::size_t n = std::min({room, packed.size() - at, next(9000)});
        std::copy_n(packed.data() + at, n, buffer);
        at += n;
        return static_cast<long>(n);
    });
    std::vector<unsigned char> piece;
    std::size_t done = 0;
    LONG result = XADERR_OK;
    while (done < unpacked && result == XADERR_OK) {
        const std::size_t n = std::min(unpacked - done, next(70000));
        if (next(3) == 1) {
            result = decoder.Skip(n);
        } else {
            piece.assign(n, 0);
            result = decoder.Decode(piece.data(), n);
            // After an error the whole call's bytes are not all written.
            if (result == XADERR_OK && wholeResult == XADERR_OK)
                fuzz::Check(std::equal(piece.begin(), piece.end(), whole.begin() + static_cast<long>(done)),
                            "pieces differ from the whole", std::to_string(done));
        }
        if (result == XADERR_OK) {
            done += n;
            fuzz::Check(decoder.Produced() == done, "Produced() counts", std::to_string(done));
        }
    }
    fuzz::Check(result == wholeResult, "pieces and the whole answer alike", std::to_string(result));
    fuzz::Check(result == XADERR_OK || result == XADERR_ILLEGALDATA, "an expected error", std::to_string(result));
    return 0;
}
