// The compression method of Amiga LZX archives: LZ77 over a 64 KiB window
// with Huffman-coded blocks (verbatim, aligned offset, and blocks coded
// with the trees of the block before). One decoder reads one packed
// stream; the entries of a merged group share one.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/lzx_decoder.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "exec/types.h"

namespace xad::lzx {

// Where a decoder takes its packed bytes from: fills up to `size` bytes of
// `buffer` and answers how many, 0 at the end of the packed data, or -1
// when they cannot be read.
using ReadPacked = std::function<long(unsigned char* buffer, std::size_t size)>;

class Decoder {
public:
    explicit Decoder(ReadPacked read);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Writes the next `size` bytes of the unpacked stream to `out`.
    // XADERR_OK when all of them were written; XADERR_ILLEGALDATA when the
    // packed data is damaged or ends before them (a table that does not
    // decode, a match running past its block, data that ends early);
    // XADERR_INPUT when ReadPacked failed. A match reaching before the
    // stream's start reads zeros, as Amiga-made streams expect. After an error
    // the decoder answers that error again.
    LONG Decode(unsigned char* out, std::size_t size);
    // Decodes and drops the next `size` bytes, as for the earlier entries
    // of a merged group.
    LONG Skip(std::uint64_t size);
    // Unpacked bytes handed out or dropped so far.
    std::uint64_t Produced() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The first `unpacked` bytes of the stream packed in `packed`, for tests
// and fuzzing; XADERR_OK or the error Decode gave.
LONG DecodeAll(std::span<const unsigned char> packed, std::size_t unpacked, std::vector<unsigned char>* out);

}  // namespace xad::lzx
