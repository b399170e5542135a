// PPMd variant H as 7z stores it: the model of xad/detail/ppmd_h.h over
// 7-Zip's range coder.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "xad/xadmaster.h"
#include "xad/detail/ppmd_h.h"
#include "xad/detail/sevenzip_byte_input.h"
#include "xad/detail/sevenzip_coders.h"

namespace xad::sevenzip {
namespace {

constexpr unsigned kMinOrder = 2;
constexpr std::uint32_t kMinMemory = 1u << 11;
// More model than this is refused: 7-Zip's own presets stay below it, and
// a hostile header must not take the worker's memory.
constexpr std::uint32_t kMaxMemory = 1u << 30;

// 7-Zip's range decoder as its PPMd uses it. Past the end of its input it
// reads zeros, counted: a few are the encoder's flush, more are damage.
class RangeDecoder {
public:
    explicit RangeDecoder(std::unique_ptr<Stream> input) : input_(std::move(input), 1u << 16) {}

    bool Start()
    {
        if (NextByte() != 0)
            return false;
        for (int i = 0; i < 4; ++i)
            code_ = (code_ << 8) | NextByte();
        return code_ != 0xFFFFFFFF && Healthy();
    }

    std::uint32_t Threshold(std::uint32_t total)
    {
        range_ /= total;
        return code_ / range_;
    }

    void Decode(std::uint32_t start, std::uint32_t size)
    {
        code_ -= start * range_;
        range_ *= size;
        Normalize();
    }

    // The bit of a 14-bit probability of 0, taking its share of the range.
    bool DecodeBit(std::uint32_t size0)
    {
        std::uint32_t bound = (range_ >> 14) * size0;
        bool zero = code_ < bound;
        if (zero) {
            range_ = bound;
        } else {
            code_ -= bound;
            range_ -= bound;
        }
        Normalize();
        return zero;
    }

    bool Healthy() const { return error_ == XADERR_OK && overrun_ <= kFlushBytes; }
    LONG Error() const { return error_ != XADERR_OK ? error_ : XADERR_ILLEGALDATA; }

private:
    static constexpr std::uint32_t kTop = 1u << 24;
    static constexpr unsigned kFlushBytes = 4;

    void Normalize()
    {
        // Never more than twice for the encoder's streams; the range is
        // never 0, as every size taken is at least 1 of a total below 2^17.
        while (range_ < kTop) {
            code_ = (code_ << 8) | NextByte();
            range_ <<= 8;
        }
    }

    std::uint32_t NextByte()
    {
        int b = input_.Next(&error_);
        if (b >= 0)
            return static_cast<std::uint32_t>(b);
        if (b == ByteInput::kEnd)
            ++overrun_;
        return 0;
    }

    ByteInput input_;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint32_t code_ = 0;
    unsigned overrun_ = 0;
    LONG error_ = XADERR_OK;
};

class PpmdCoder final : public Stream {
public:
    PpmdCoder(std::unique_ptr<Stream> input, std::uint64_t outSize) : rc_(std::move(input)), outLeft_(outSize) {}

    bool Allocate(std::uint32_t memory) { return model_.Allocate(memory); }
    void SetOrder(unsigned order) { order_ = order; }

    long Read(unsigned char* out, std::size_t size, LONG* error) override
    {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, outLeft_));
        if (n == 0)
            return 0;
        if (!started_) {
            if (!rc_.Start())
                return Fail(error);
            model_.Start(order_);
            started_ = true;
        }
        for (std::size_t i = 0; i < n; ++i) {
            int symbol = model_.DecodeSymbol(rc_);
            if (symbol < 0 || !rc_.Healthy())
                return Fail(error);
            out[i] = static_cast<unsigned char>(symbol);
        }
        outLeft_ -= n;
        return static_cast<long>(n);
    }

private:
    long Fail(LONG* error)
    {
        *error = rc_.Error();
        return -1;
    }

    RangeDecoder rc_;
    ppmd::Model model_;
    std::uint64_t outLeft_;
    unsigned order_ = 0;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<Stream> MakePpmd(std::unique_ptr<Stream> input, std::uint64_t outSize, const CoderInfo& coder,
                                 LONG* error)
{
    // The properties: the model's order, then its memory (32 bits, little-endian).
    if (coder.propertiesSize != 5) {
        *error = XADERR_NOTSUPPORTED;
        return nullptr;
    }
    const unsigned char* p = coder.properties;
    const unsigned order = p[0];
    const std::uint32_t memory = p[1] | (std::uint32_t{p[2]} << 8) | (std::uint32_t{p[3]} << 16) |
                                 (std::uint32_t{p[4]} << 24);
    if (order < kMinOrder || order > ppmd::kMaxOrder || memory < kMinMemory) {
        *error = XADERR_NOTSUPPORTED;
        return nullptr;
    }
    if (memory > kMaxMemory) {
        *error = XADERR_NOMEMORY;
        return nullptr;
    }
    auto ppmd = std::make_unique<PpmdCoder>(std::move(input), outSize);
    if (!ppmd->Allocate(memory)) {
        *error = XADERR_NOMEMORY;
        return nullptr;
    }
    ppmd->SetOrder(order);
    return ppmd;
}

}  // namespace xad::sevenzip
