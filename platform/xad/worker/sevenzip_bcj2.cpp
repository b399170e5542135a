// BCJ2, 7-Zip's x86 branch converter of four streams: the code with the
// targets of its calls and jumps taken out, those targets (absolute, big-
// endian) in a stream for calls and one for jumps, and a range-coded stream
// of one bit per candidate opcode saying whether it was converted.
#include <array>
#include <cstdint>

#include "xad/xadmaster.h"
#include "xad/detail/sevenzip_byte_input.h"
#include "xad/detail/sevenzip_coders.h"

namespace xad::sevenzip {
namespace {

constexpr std::size_t kMainBuffer = 1u << 16;
constexpr std::size_t kSideBuffer = 1u << 12;

// LZMA's binary range decoder: 11-bit probabilities moved by 1/32.
class BitDecoder {
public:
    explicit BitDecoder(std::unique_ptr<Stream> input) : input_(std::move(input), kSideBuffer) {}

    // The first five bytes; false at a failed read (with *error set) or an
    // early end.
    bool Start(LONG* error)
    {
        for (int i = 0; i < 5; ++i) {
            int b = input_.Next(error);
            if (b < 0)
                return Ended(b, error);
            code_ = (code_ << 8) | static_cast<std::uint32_t>(b);
        }
        return true;
    }

    // The bit of `probability`, or -1 with *error set.
    int Bit(std::uint16_t& probability, LONG* error)
    {
        if (range_ < kTop) {
            int b = input_.Next(error);
            if (b < 0) {
                Ended(b, error);
                return -1;
            }
            range_ <<= 8;
            code_ = (code_ << 8) | static_cast<std::uint32_t>(b);
        }
        std::uint32_t bound = (range_ >> 11) * probability;
        if (code_ < bound) {
            range_ = bound;
            probability = static_cast<std::uint16_t>(probability + ((2048 - probability) >> 5));
            return 0;
        }
        range_ -= bound;
        code_ -= bound;
        probability = static_cast<std::uint16_t>(probability - (probability >> 5));
        return 1;
    }

    // Sets XADERR_ILLEGALDATA for an input that ended early; false.
    static bool Ended(int got, LONG* error)
    {
        if (got == ByteInput::kEnd)
            *error = XADERR_ILLEGALDATA;
        return false;
    }

private:
    static constexpr std::uint32_t kTop = 1u << 24;
    ByteInput input_;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint32_t code_ = 0;
};

class Bcj2Coder final : public Stream {
public:
    Bcj2Coder(std::vector<std::unique_ptr<Stream>>& inputs, std::uint64_t outSize)
        : main_(std::move(inputs[0]), kMainBuffer), calls_(std::move(inputs[1]), kSideBuffer),
          jumps_(std::move(inputs[2]), kSideBuffer), bits_(std::move(inputs[3])), outLeft_(outSize)
    {
        probabilities_.fill(1024);
    }

    long Read(unsigned char* out, std::size_t size, LONG* error) override
    {
        if (!started_) {
            if (!bits_.Start(error))
                return -1;
            started_ = true;
        }
        std::size_t n = 0;
        while (n < size && outLeft_ > 0) {
            if (pending_ > 0) {
                // The rest of a converted target, low byte first.
                out[n++] = static_cast<unsigned char>(target_ >> (8 * (4 - pending_)));
                --pending_;
                Emitted();
                continue;
            }
            int b = main_.Next(error);
            if (b < 0)
                return n > 0 ? static_cast<long>(n) : Fail(b, error);
            auto byte = static_cast<unsigned char>(b);
            out[n++] = byte;
            Emitted();
            if (!IsBranch(byte) || outLeft_ == 0) {
                previous_ = byte;
                continue;
            }
            std::uint16_t& p = probabilities_[byte == 0xE8 ? previous_ : byte == 0xE9 ? 256 : 257];
            int converted = bits_.Bit(p, error);
            if (converted < 0)
                return -1;
            if (converted == 0) {
                previous_ = byte;
                continue;
            }
            ByteInput& side = byte == 0xE8 ? calls_ : jumps_;
            std::uint32_t absolute = 0;
            for (int i = 0; i < 4; ++i) {
                int t = side.Next(error);
                if (t < 0)
                    return Fail(t, error);
                absolute = (absolute << 8) | static_cast<std::uint32_t>(t);
            }
            target_ = absolute - (position_ + 4);
            pending_ = 4;
            previous_ = static_cast<unsigned char>(target_ >> 24);
        }
        return static_cast<long>(n);
    }

private:
    // E8 (call), E9 (jump), or 0F 8x (conditional jump).
    bool IsBranch(unsigned char b) const { return (b & 0xFE) == 0xE8 || (previous_ == 0x0F && (b & 0xF0) == 0x80); }

    void Emitted()
    {
        ++position_;
        --outLeft_;
    }

    // A stream that ends early is damage; a failed read has said why.
    static long Fail(int got, LONG* error)
    {
        BitDecoder::Ended(got, error);
        return -1;
    }

    ByteInput main_;
    ByteInput calls_;
    ByteInput jumps_;
    BitDecoder bits_;
    std::uint64_t outLeft_;
    std::array<std::uint16_t, 258> probabilities_{};
    std::uint32_t position_ = 0;  // of the output, as the converter counted it (modulo 2^32)
    std::uint32_t target_ = 0;
    int pending_ = 0;
    unsigned char previous_ = 0;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<Stream> MakeBcj2(std::vector<std::unique_ptr<Stream>> inputs, std::uint64_t outSize, LONG* error)
{
    if (inputs.size() != 4) {
        *error = XADERR_ILLEGALDATA;
        return nullptr;
    }
    return std::make_unique<Bcj2Coder>(inputs, outSize);
}

}  // namespace xad::sevenzip
