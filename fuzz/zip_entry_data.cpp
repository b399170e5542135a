// Zip entry data decoded by the worker itself: WinZip AES, PKWARE's strong
// encryption and the methods under them. The input's first byte chooses the
// method, the second whether the data is encrypted (bit 0), by PKWARE's
// strong encryption (bit 5) or WinZip AES (with its key size in bits 1-3),
// and whether LZMA ends with a marker (bit 4), the next four the declared
// size (up to 1 MiB); the rest is the entry's data as it follows its local
// header. WinZip AES seeds use the password "password", strong encryption
// seeds "12345678".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz_support.h"
#include "posix/io.h"
#include "xad/detail/source.h"
#include "xad/detail/zip_entry_decoder.h"
#include "xad/xadmaster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::uint16_t kMethods[] = {xad::zipmethod::kStored, xad::zipmethod::kDeflate,
                                          xad::zipmethod::kBzip2,  xad::zipmethod::kLzma,
                                          xad::zipmethod::kXz,     xad::zipmethod::kZstd};
    if (size < 6)
        return 0;
    const std::uint16_t method = kMethods[data[0] % std::size(kMethods)];
    const bool encrypted = data[1] & 1;
    const unsigned strength = 1 + (data[1] >> 1) % 3;
    const bool endMarker = data[1] & 0x10;
    const bool strong = data[1] & 0x20;
    const std::uint64_t declared = (data[2] | (data[3] << 8) | (std::uint32_t{data[4]} << 16)) & 0xFFFFFu;
    int fd = memfd_create("fuzz-entry", MFD_CLOEXEC);
    fuzz::Check(fd >= 0, "memfd_create");
    fuzz::Check(posix::WriteAll(fd, data + 6, size - 6), "writing the entry");
    xad::Source source(fd, nullptr);
    xad::ZipDataDecoder decoder(source, 0, size - 6, method, declared, endMarker);
    if (encrypted) {
        const LONG result =
            strong ? decoder.DecryptStrong("12345678") : decoder.Decrypt({2, strength, method}, "password");
        if (result != XADERR_OK)
            return 0;
    }
    std::uint64_t next = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t length = 0;
        std::uint64_t offset = 0;
        LONG error = XADERR_OK;
        const int r = decoder.ReadBlock(&block, &length, &offset, &error);
        if (r < 0)
            fuzz::Check(error != XADERR_OK, "a failed read without its error");
        if (r <= 0)
            break;
        fuzz::Check(offset == next && length > 0, "blocks out of order");
        next = offset + length;
        fuzz::Check(next <= declared, "more than the declared size");
    }
    return 0;
}
