// The compression of RAR 3.x and 4.x (unpack version 29): LZSS over a
// window of up to 4 MiB with Huffman tables sent in each block, and the
// standard filters of RAR's virtual machine (x86 calls, Itanium branches,
// delta, RGB and audio prediction) recognised by their programs, which are
// never run; and PPMd blocks (rar29_ppmd.h) between the LZ ones. The
// files of a solid archive form one stream: each goes on with the window,
// tables, PPMd model and filter programs of the file before.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar29_decoder.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "exec/types.h"

namespace xad::rar29 {

// Where a decoder takes a file's packed bytes from: fills up to `size`
// bytes of `buffer` and answers how many, 0 at the end of the file's packed
// data, or -1 when they cannot be read.
using ReadPacked = std::function<long(unsigned char* buffer, std::size_t size)>;

// The largest window, and the smallest the decoder keeps: a window larger
// than the archive's dictionary decodes the same.
constexpr std::size_t kMaxWindow = 4u << 20;
constexpr std::size_t kMinWindow = 1u << 20;

// The window a file header's dictionary bits (its flags' bits 5 to 7,
// 64 KiB to 4 MiB) ask for.
constexpr std::size_t WindowOf(std::uint16_t flags)
{
    const std::size_t window = (std::size_t{64} << 10) << ((flags >> 5) & 7);
    return window > kMaxWindow ? kMaxWindow : window < kMinWindow ? kMinWindow : window;
}

class Decoder {
public:
    // A decoder of streams written for a window of up to `window` bytes.
    explicit Decoder(std::size_t window = kMaxWindow);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Begins the next file, of `unpacked` bytes, whose packed bytes `read`
    // gives. A `solid` file goes on from the file before, whose remaining
    // bytes are decoded and dropped first (its ReadPacked is still used for
    // that); any other begins a new stream. XADERR_OK or the error.
    LONG Begin(ReadPacked read, std::uint64_t unpacked, bool solid);
    // Writes the next `size` bytes of the file to `out`. XADERR_OK when all
    // of them were written; XADERR_ILLEGALDATA when the packed data is
    // damaged or ends before them; XADERR_NOTSUPPORTED for a filter
    // program that is not one of RAR's own; XADERR_NOMEMORY where a PPMd
    // model of the size asked for cannot be had; XADERR_INPUT when
    // ReadPacked failed. After an error the decoder answers that error
    // again until a file begins that is not solid.
    LONG Decode(unsigned char* out, std::size_t size);
    // Decodes and drops the next `size` bytes of the file.
    LONG Skip(std::uint64_t size);
    // Bytes of the file not yet handed out or dropped.
    std::uint64_t Left() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// One file of a stream, for tests and fuzzing.
struct PackedFile {
    std::span<const unsigned char> packed;
    std::size_t unpacked = 0;
};

// The files decoded one after another as one solid stream, their bytes
// appended to `out`; XADERR_OK or the first error.
LONG DecodeSolid(std::span<const PackedFile> files, std::vector<unsigned char>* out,
                 std::size_t window = kMaxWindow);

}  // namespace xad::rar29
