// The PPMd blocks of RAR 2.9 compression: Dmitry Shkarin's PPMd variant H
// (xad/detail/ppmd_h.h) with RAR's range coder, its model in a block of the
// size the block header asks for.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar29_ppmd.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>

#include "exec/types.h"

namespace xad::ppmd {
class Model;
}

namespace xad::rar29 {

// The packed bytes the range coder takes, one at a time.
class ByteInput {
public:
    virtual unsigned NextByte() = 0;

protected:
    ~ByteInput() = default;
};

class Ppmd {
public:
    Ppmd();
    ~Ppmd();
    Ppmd(const Ppmd&) = delete;
    Ppmd& operator=(const Ppmd&) = delete;

    // Begins a block after its flags byte: a new model where the flags say
    // so, else the one before; `*escape` is set where the block gives its
    // escape symbol. XADERR_OK, XADERR_ILLEGALDATA, XADERR_NOMEMORY.
    LONG Begin(unsigned flags, ByteInput& in, unsigned* escape);
    // The next byte, or -1 where the data cannot be decoded.
    int Decode(ByteInput& in);
    // Forgets the model, as a new stream begins.
    void Reset();

    struct CoderState {
        std::uint32_t low = 0, code = 0, range = 0;
    };

private:
    std::unique_ptr<ppmd::Model> model_;
    CoderState coder_;
};

}  // namespace xad::rar29
