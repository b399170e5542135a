// RAR 2.9's PPMd blocks: the model of xad/detail/ppmd_h.h over RAR's own
// carry-less range coder.
#include "xad/detail/rar29_ppmd.h"

#include "xad/xadmaster.h"
#include "xad/detail/ppmd_h.h"

namespace xad::rar29 {
namespace {

constexpr unsigned kTotBits = 14;
constexpr std::uint32_t kTop = 1u << 24, kBot = 1u << 15;

// The coder's state, kept in `Ppmd` between symbols, over the input of
// the moment.
class RangeDecoder {
public:
    RangeDecoder(Ppmd::CoderState& state, ByteInput& in)
        : low_(state.low), code_(state.code), range_(state.range), in_(in)
    {
    }

    void Start()
    {
        low_ = code_ = 0;
        range_ = 0xFFFFFFFFu;
        for (int i = 0; i < 4; ++i)
            code_ = (code_ << 8) | in_.NextByte();
    }

    std::uint32_t Threshold(std::uint32_t total)
    {
        range_ /= total;
        // A range below the total is no stream the encoder made.
        return range_ != 0 ? (code_ - low_) / range_ : total;
    }

    void Decode(std::uint32_t start, std::uint32_t size)
    {
        low_ += start * range_;
        range_ *= size;
        Normalize();
    }

    bool DecodeBit(std::uint32_t size0)
    {
        range_ >>= kTotBits;
        if (range_ == 0)
            return false;  // no range left: the next threshold says damage
        const bool zero = (code_ - low_) / range_ < size0;
        if (zero) {
            range_ *= size0;
        } else {
            low_ += range_ * size0;
            range_ *= (1u << kTotBits) - size0;
        }
        Normalize();
        return zero;
    }

private:
    void Normalize()
    {
        for (;;) {
            if ((low_ ^ (low_ + range_)) >= kTop) {
                if (range_ >= kBot)
                    break;
                range_ = (0u - low_) & (kBot - 1);
            }
            // A damaged stream can leave no range, which no shifting mends.
            if (range_ == 0)
                return;
            code_ = (code_ << 8) | in_.NextByte();
            range_ <<= 8;
            low_ <<= 8;
        }
    }

    std::uint32_t& low_;
    std::uint32_t& code_;
    std::uint32_t& range_;
    ByteInput& in_;
};

}  // namespace

Ppmd::Ppmd() : model_(std::make_unique<ppmd::Model>()) {}

Ppmd::~Ppmd() = default;

void Ppmd::Reset()
{
    model_ = std::make_unique<ppmd::Model>();
}

LONG Ppmd::Begin(unsigned flags, ByteInput& in, unsigned* escape)
{
    ppmd::Model& m = *model_;
    const bool reset = (flags & 0x20) != 0;
    unsigned megabytes = 0;
    if (reset)
        megabytes = in.NextByte() + 1;
    else if (!m.Started())
        return XADERR_ILLEGALDATA;
    if (flags & 0x40)
        *escape = in.NextByte();
    RangeDecoder(coder_, in).Start();
    if (reset) {
        unsigned order = (flags & 0x1F) + 1;
        if (order > 16)
            order = 16 + (order - 16) * 3;
        if (order == 1) {
            m.Stop();
            return XADERR_ILLEGALDATA;
        }
        if (!m.Allocate(megabytes << 20))
            return XADERR_NOMEMORY;
        m.Start(order);
    }
    return XADERR_OK;
}

int Ppmd::Decode(ByteInput& in)
{
    ppmd::Model& m = *model_;
    if (!m.Started())
        return -1;
    RangeDecoder rc(coder_, in);
    const int symbol = m.DecodeSymbol(rc);
    if (symbol < 0) {
        m.Stop();
        return -1;
    }
    return symbol;
}

}  // namespace xad::rar29
