#include "xad/detail/lzx_decoder.h"

#include <algorithm>

#include "xad/xadmaster.h"

namespace xad::lzx {

// Not decoded yet: every stream answers XADERR_NOTSUPPORTED.
struct Decoder::State {
    ReadPacked read;
    std::uint64_t produced = 0;
};

Decoder::Decoder(ReadPacked read) : state_(std::make_unique<State>())
{
    state_->read = std::move(read);
}

Decoder::~Decoder() = default;

LONG Decoder::Decode(unsigned char*, std::size_t size)
{
    return size == 0 ? XADERR_OK : XADERR_NOTSUPPORTED;
}

LONG Decoder::Skip(std::uint64_t size)
{
    return size == 0 ? XADERR_OK : XADERR_NOTSUPPORTED;
}

std::uint64_t Decoder::Produced() const
{
    return state_->produced;
}

LONG DecodeAll(std::span<const unsigned char> packed, std::size_t unpacked, std::vector<unsigned char>* out)
{
    std::size_t at = 0;
    Decoder decoder([&](unsigned char* buffer, std::size_t size) -> long {
        const std::size_t n = std::min(size, packed.size() - at);
        std::copy_n(packed.data() + at, n, buffer);
        at += n;
        return static_cast<long>(n);
    });
    out->resize(unpacked);
    return decoder.Decode(out->data(), unpacked);
}

}  // namespace xad::lzx
