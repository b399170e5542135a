#include "xad/detail/rar29_decoder.h"

#include "xad/detail/rar29_ppmd.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "xad/xadmaster.h"

namespace xad::rar29 {
namespace {

// Decoded ahead of what is handed out before it is flushed: room for the
// longest filter block, and far less than the window.
constexpr std::uint64_t kChunk = 256u << 10;
// After the file's last byte, how far the decoder looks for the end marker
// that says how the next file of a solid stream begins.
constexpr std::uint64_t kTrailing = 64u << 10;

constexpr std::size_t kMainSymbols = 299;
constexpr std::size_t kDistSymbols = 60;
constexpr std::size_t kLowSymbols = 17;
constexpr std::size_t kRepSymbols = 28;
constexpr std::size_t kLengthSymbols = 20;
constexpr std::size_t kTableSize = kMainSymbols + kDistSymbols + kLowSymbols + kRepSymbols;
constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kLowRepeats = 16;

// Filter limits: the virtual machine's memory and what RAR writes.
constexpr std::uint32_t kFilterMemory = 0x40000;
constexpr std::size_t kMaxPrograms = 1024;
constexpr std::size_t kMaxPending = 8192;
constexpr std::uint32_t kMaxFilterData = 0x2000 - 0x40;

constexpr std::array<std::uint8_t, 28> kLengthBase = {0,  1,  2,  3,  4,  5,  6,   7,   8,   10,  12,  14,  16, 20,
                                                      24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr std::array<std::uint8_t, 28> kLengthBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                      2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr std::array<std::uint8_t, 8> kShortBase = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr std::array<std::uint8_t, 8> kShortBits = {2, 2, 3, 4, 5, 6, 6, 6};

// Distance slots: how many slots have each number of extra bits.
struct DistanceSlots {
    std::array<std::uint32_t, kDistSymbols> base{};
    std::array<std::uint8_t, kDistSymbols> bits{};
    constexpr DistanceSlots()
    {
        constexpr std::uint8_t perBits[] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
        std::uint32_t distance = 0;
        std::size_t slot = 0;
        for (std::uint8_t b = 0; b < sizeof perBits; ++b) {
            for (unsigned k = 0; k < perBits[b]; ++k, ++slot) {
                base[slot] = distance;
                bits[slot] = b;
                distance += 1u << b;
            }
        }
    }
};
constexpr DistanceSlots kDistances;

enum class FilterType { kE8, kE8E9, kItanium, kDelta, kRgb, kAudio };

struct Program {
    FilterType type = FilterType::kE8;
    std::uint32_t lastLength = 0;
};

struct Pending {
    FilterType type;
    std::uint64_t start;  // in the stream
    std::uint32_t length;
    std::uint32_t r0, r1;  // the program's first two registers
};

// MSB-first bits of one file's packed data. Past its end it reads zeros,
// and notes when a code took any of them.
class Bits : public ByteInput {
public:
    unsigned NextByte() override { return Get(8); }

    void Reset(ReadPacked read)
    {
        read_ = std::move(read);
        have_ = at_ = 0;
        acc_ = 0;
        count_ = padding_ = 0;
        failed_ = ended_ = false;
    }

    std::uint32_t Peek(unsigned n)  // n <= 32
    {
        if (count_ < n)
            Fill();
        return static_cast<std::uint32_t>(acc_ >> (64 - n));
    }
    void Drop(unsigned n)
    {
        acc_ <<= n;
        count_ -= n;
    }
    std::uint32_t Get(unsigned n)
    {
        if (n == 0)
            return 0;
        std::uint32_t v = Peek(n);
        Drop(n);
        return v;
    }
    void Align() { Drop(count_ % 8); }
    // A code took bits past the end of the data.
    bool Overran() const { return count_ < padding_; }
    bool Failed() const { return failed_; }
    // Nothing of the data is left but what pads a byte.
    bool Exhausted()
    {
        Fill();
        return count_ - std::min(count_, padding_) < 8;
    }

private:
    void Fill()
    {
        while (count_ <= 56) {
            if (at_ == have_ && !Refill()) {
                count_ += 8;  // zeros
                padding_ += 8;
                continue;
            }
            acc_ |= std::uint64_t{buffer_[at_++]} << (56 - count_);
            count_ += 8;
        }
    }
    bool Refill()
    {
        if (ended_)
            return false;
        long got = read_(buffer_.data(), buffer_.size());
        if (got <= 0) {
            failed_ = got < 0;
            ended_ = true;
            return false;
        }
        have_ = static_cast<std::size_t>(got);
        at_ = 0;
        return true;
    }

    ReadPacked read_;
    std::array<unsigned char, 32768> buffer_{};
    std::size_t have_ = 0, at_ = 0;
    std::uint64_t acc_ = 0;
    unsigned count_ = 0, padding_ = 0;
    bool failed_ = false, ended_ = false;
};

// A canonical Huffman code read MSB first, with a lookup of the first
// kFast bits.
class Huffman {
public:
    static constexpr unsigned kFast = 10;

    // False when the lengths describe more codes than fit.
    bool Build(const unsigned char* lengths, std::size_t n)
    {
        std::array<std::uint16_t, kMaxCodeLength + 1> count{};
        for (std::size_t i = 0; i < n; ++i)
            ++count[lengths[i]];
        count[0] = 0;
        std::uint32_t room = 1;
        for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
            room = room * 2;
            if (count[l] > room)
                return false;
            room -= count[l];
        }
        std::uint32_t code = 0;
        std::uint16_t offset = 0;
        for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
            first_[l] = code;
            offset_[l] = offset;
            count_[l] = count[l];
            offset = static_cast<std::uint16_t>(offset + count[l]);
            code = (code + count[l]) << 1;
        }
        std::array<std::uint16_t, kMaxCodeLength + 1> next = offset_;
        sorted_.assign(offset, 0);
        fast_.fill(0);
        for (std::size_t s = 0; s < n; ++s) {
            const unsigned l = lengths[s];
            if (l == 0)
                continue;
            const std::uint16_t index = next[l]++;
            sorted_[index] = static_cast<std::uint16_t>(s);
            if (l <= kFast) {
                const std::uint32_t c = first_[l] + (index - offset_[l]);
                const std::uint32_t from = c << (kFast - l), span = 1u << (kFast - l);
                for (std::uint32_t k = 0; k < span; ++k)
                    fast_[from + k] = static_cast<std::uint16_t>((s << 4) | l);
            }
        }
        return true;
    }

    // The next symbol, or -1 for bits that are no code.
    int Decode(Bits& in) const
    {
        const std::uint32_t peek = in.Peek(kMaxCodeLength);
        const std::uint16_t e = fast_[peek >> (kMaxCodeLength - kFast)];
        if (e != 0) {
            in.Drop(e & 15);
            return e >> 4;
        }
        for (unsigned l = kFast + 1; l <= kMaxCodeLength; ++l) {
            const std::uint32_t c = (peek >> (kMaxCodeLength - l)) - first_[l];
            if (c < count_[l]) {
                in.Drop(l);
                return sorted_[offset_[l] + c];
            }
        }
        return -1;
    }

private:
    std::array<std::uint16_t, 1u << kFast> fast_{};
    std::array<std::uint32_t, kMaxCodeLength + 1> first_{};
    std::array<std::uint16_t, kMaxCodeLength + 1> count_{};
    std::array<std::uint16_t, kMaxCodeLength + 1> offset_{};
    std::vector<std::uint16_t> sorted_;
};

// The bits of a filter's description, which zeros follow.
class CodeBits {
public:
    explicit CodeBits(const std::vector<unsigned char>& code) : code_(code) {}
    std::uint32_t Peek16() const
    {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t byte = at_ / 8 + i;
            v = (v << 8) | (byte < code_.size() ? code_[byte] : 0);
        }
        return (v >> (8 - at_ % 8)) & 0xFFFF;
    }
    void Drop(unsigned n) { at_ += n; }
    std::uint32_t Get(unsigned n)
    {
        std::uint32_t v = Peek16() >> (16 - n);
        Drop(n);
        return v;
    }
    bool Overran() const { return at_ > code_.size() * 8; }

    // A number as the filter descriptions write them: 4, 8, 16 or 32 bits
    // behind a two-bit tag.
    std::uint32_t Number()
    {
        const std::uint32_t v = Peek16();
        switch (v >> 14) {
        case 0:
            Drop(6);
            return (v >> 10) & 15;
        case 1:
            if ((v & 0x3C00) == 0) {
                Drop(14);
                return 0xFFFFFF00u | ((v >> 2) & 0xFF);
            }
            Drop(10);
            return (v >> 6) & 0xFF;
        case 2:
            Drop(2);
            return Get(16);
        default: {
            Drop(2);
            const std::uint32_t high = Get(16);
            return (high << 16) | Get(16);
        }
        }
    }

private:
    const std::vector<unsigned char>& code_;
    std::size_t at_ = 0;
};

std::uint32_t Le32At(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

void PutLe32At(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// x86 CALL (and JMP) targets, made relative again.
void UndoE8(std::vector<unsigned char>& data, std::uint32_t fileOffset, bool jumps)
{
    constexpr std::uint32_t kSpan = 0x1000000;
    const std::size_t size = data.size();
    for (std::size_t i = 0; i + 4 < size;) {
        const unsigned char op = data[i++];
        if (op != 0xE8 && !(jumps && op == 0xE9))
            continue;
        const std::uint32_t offset = static_cast<std::uint32_t>(i) + fileOffset;
        const std::uint32_t address = Le32At(&data[i]);
        if (address & 0x80000000u) {
            if (!((address + offset) & 0x80000000u))
                PutLe32At(&data[i], address + kSpan);
        } else if ((address - kSpan) & 0x80000000u) {
            PutLe32At(&data[i], address - offset);
        }
        i += 4;
    }
}

std::uint32_t BundleBits(const unsigned char* p, unsigned at, unsigned n)
{
    return (Le32At(p + at / 8) >> (at % 8)) & (0xFFFFFFFFu >> (32 - n));
}

void SetBundleBits(unsigned char* p, std::uint32_t value, unsigned at, unsigned n)
{
    std::uint32_t keep = ~((0xFFFFFFFFu >> (32 - n)) << (at % 8));
    value <<= at % 8;
    for (unsigned i = 0; i < 4; ++i) {
        p[at / 8 + i] = static_cast<unsigned char>((p[at / 8 + i] & keep) | value);
        keep = (keep >> 8) | 0xFF000000u;
        value >>= 8;
    }
}

// Itanium bundles: the branch targets in their slots made relative again.
void UndoItanium(std::vector<unsigned char>& data, std::uint32_t fileOffset)
{
    static constexpr unsigned char kSlots[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
    fileOffset >>= 4;
    for (std::size_t at = 0; at + 21 < data.size(); at += 16, ++fileOffset) {
        unsigned char* bundle = &data[at];
        const int kind = (bundle[0] & 0x1F) - 0x10;
        if (kind < 0 || kSlots[kind] == 0)
            continue;
        for (unsigned slot = 0; slot < 3; ++slot) {
            if (!(kSlots[kind] & (1u << slot)))
                continue;
            const unsigned bit = slot * 41 + 5;
            if (BundleBits(bundle, bit + 37, 4) != 5)
                continue;
            const std::uint32_t target = BundleBits(bundle, bit + 13, 20);
            SetBundleBits(bundle, (target - fileOffset) & 0xFFFFF, bit + 13, 20);
        }
    }
}

// Bytes stored as differences, channel after channel.
std::vector<unsigned char> UndoDelta(const std::vector<unsigned char>& data, std::uint32_t channels)
{
    std::vector<unsigned char> out(data.size());
    std::size_t from = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
        unsigned char previous = 0;
        for (std::size_t at = c; at < out.size(); at += channels)
            out[at] = previous = static_cast<unsigned char>(previous - data[from++]);
    }
    return out;
}

// Pixels predicted from their left, upper and upper left neighbours.
std::vector<unsigned char> UndoRgb(const std::vector<unsigned char>& data, std::uint32_t width, std::uint32_t posR)
{
    std::vector<unsigned char> out(data.size());
    const std::size_t size = data.size();
    std::size_t from = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        unsigned previous = 0;
        for (std::size_t i = c; i < size; i += 3) {
            unsigned predicted = previous;
            if (i >= width + 3) {
                const unsigned upper = out[i - width], upperLeft = out[i - width - 3];
                const unsigned guess = previous + upper - upperLeft;
                const int pa = std::abs(static_cast<int>(guess - previous));
                const int pb = std::abs(static_cast<int>(guess - upper));
                const int pc = std::abs(static_cast<int>(guess - upperLeft));
                predicted = pa <= pb && pa <= pc ? previous : pb <= pc ? upper : upperLeft;
            }
            out[i] = static_cast<unsigned char>(predicted - data[from++]);
            previous = out[i];
        }
    }
    for (std::size_t i = posR; i + 2 < size; i += 3) {
        out[i] = static_cast<unsigned char>(out[i] + out[i + 1]);
        out[i + 2] = static_cast<unsigned char>(out[i + 2] + out[i + 1]);
    }
    return out;
}

// Audio samples predicted by an adaptive linear filter of the deltas.
std::vector<unsigned char> UndoAudio(const std::vector<unsigned char>& data, std::uint32_t channels)
{
    std::vector<unsigned char> out(data.size());
    std::size_t from = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
        unsigned previous = 0, previousDelta = 0;
        int d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
        std::array<unsigned, 7> dif{};
        std::uint32_t count = 0;
        for (std::size_t i = c; i < out.size(); i += channels, ++count) {
            d3 = d2;
            d2 = static_cast<int>(previousDelta) - d1;
            d1 = static_cast<int>(previousDelta);
            unsigned predicted = 8 * previous + k1 * d1 + k2 * d2 + k3 * d3;
            predicted = (predicted >> 3) & 0xFF;
            const unsigned byte = data[from++];
            predicted -= byte;
            out[i] = static_cast<unsigned char>(predicted);
            previousDelta = static_cast<unsigned>(static_cast<signed char>(predicted - previous));
            previous = predicted & 0xFF;
            const int d = static_cast<signed char>(byte) * 8;
            const int tries[7] = {d, d - d1, d + d1, d - d2, d + d2, d - d3, d + d3};
            for (std::size_t t = 0; t < 7; ++t)
                dif[t] += static_cast<unsigned>(std::abs(tries[t]));
            if ((count & 0x1F) != 0)
                continue;
            std::size_t best = 0;
            for (std::size_t t = 1; t < 7; ++t) {
                if (dif[t] < dif[best])
                    best = t;
            }
            dif.fill(0);
            int* weights[3] = {&k1, &k2, &k3};
            if (best > 0) {
                int& k = *weights[(best - 1) / 2];
                if (best % 2 == 1 && k >= -16)
                    --k;
                else if (best % 2 == 0 && k < 16)
                    ++k;
            }
        }
    }
    return out;
}

// RAR's own filter programs, known by their length and CRC-32.
bool Identify(const std::vector<unsigned char>& code, FilterType* type)
{
    static constexpr struct {
        std::size_t length;
        std::uint32_t crc;
        FilterType type;
    } kKnown[] = {
        {53, 0xAD576887, FilterType::kE8},      {57, 0x3CD7E57E, FilterType::kE8E9},
        {120, 0x3769893F, FilterType::kItanium}, {29, 0x0E06077D, FilterType::kDelta},
        {149, 0x1C2C5DC8, FilterType::kRgb},     {216, 0xBC85E701, FilterType::kAudio},
    };
    const auto crc = static_cast<std::uint32_t>(crc32(0, code.data(), static_cast<uInt>(code.size())));
    for (const auto& k : kKnown) {
        if (k.length == code.size() && k.crc == crc) {
            *type = k.type;
            return true;
        }
    }
    return false;
}

}  // namespace

struct Decoder::State {
    explicit State(std::size_t size) : windowSize(size), mask(size - 1) {}

    const std::size_t windowSize;
    const std::uint64_t mask;
    std::vector<unsigned char> window;
    std::uint64_t pos = 0;      // bytes decoded into the window
    std::uint64_t flushed = 0;  // of them, passed through the filters
    std::uint64_t fileStart = 0, fileEnd = 0;
    std::uint64_t handed = 0;   // of the file, handed out or dropped
    bool started = false;
    bool fileOver = false;      // the end marker of the file was read
    LONG error = XADERR_OK;

    Bits bits;
    Huffman main, dist, low, rep;
    std::array<unsigned char, kTableSize> oldLengths{};
    bool tablesRead = false;
    std::array<std::uint32_t, 4> oldDist{};
    std::uint32_t lastLength = 0;
    std::uint32_t prevLow = 0;
    unsigned lowRepeats = 0;

    Ppmd ppmd;
    bool ppmBlock = false;
    unsigned escape = 2;  // what stands before a PPMd block's codes

    std::vector<Program> programs;
    std::size_t lastProgram = 0;
    std::deque<Pending> pending;

    std::vector<unsigned char> ready;  // flushed bytes of the file not yet handed out
    std::size_t readyAt = 0;

    void Reset();
    LONG ReadTables();
    LONG ReadFilter(bool ppm);
    LONG DecodeSymbols(std::uint64_t until);
    LONG Step();
    LONG StepPpmd();
    void Copy(std::uint32_t length, std::uint32_t distance);
    LONG Flush(bool final);
    void Emit(const unsigned char* data, std::size_t n, std::uint64_t at);
    void EmitWindow(std::uint64_t from, std::uint64_t to);
    LONG ApplyFilters();
    LONG Produce();
    LONG Trail();
};

void Decoder::State::Reset()
{
    if (window.empty())
        window.resize(windowSize);
    else
        std::fill(window.begin(), window.end(), 0);
    pos = flushed = 0;
    tablesRead = false;
    oldLengths.fill(0);
    oldDist.fill(0);
    lastLength = prevLow = 0;
    lowRepeats = 0;
    programs.clear();
    lastProgram = 0;
    ppmd.Reset();
    ppmBlock = false;
    escape = 2;
    error = XADERR_OK;
}

LONG Decoder::State::ReadTables()
{
    bits.Align();
    if (bits.Peek(1)) {
        ppmBlock = true;
        return ppmd.Begin(bits.Get(8), bits, &escape);
    }
    ppmBlock = false;
    if (!bits.Peek(2))
        oldLengths.fill(0);
    bits.Drop(2);
    std::array<unsigned char, kLengthSymbols> codeLengths{};
    for (std::size_t i = 0; i < kLengthSymbols;) {
        const unsigned length = bits.Get(4);
        if (length != 15) {
            codeLengths[i++] = static_cast<unsigned char>(length);
            continue;
        }
        const unsigned zeros = bits.Get(4);
        if (zeros == 0) {
            codeLengths[i++] = 15;
            continue;
        }
        for (unsigned k = 0; k < zeros + 2 && i < kLengthSymbols; ++k)
            codeLengths[i++] = 0;
    }
    Huffman lengthCode;
    if (!lengthCode.Build(codeLengths.data(), kLengthSymbols))
        return XADERR_ILLEGALDATA;
    std::array<unsigned char, kTableSize> lengths{};
    for (std::size_t i = 0; i < kTableSize;) {
        const int symbol = lengthCode.Decode(bits);
        if (symbol < 0 || bits.Overran())
            return XADERR_ILLEGALDATA;
        if (symbol < 16) {
            lengths[i] = static_cast<unsigned char>((symbol + oldLengths[i]) & 15);
            ++i;
            continue;
        }
        const unsigned count = (symbol % 2 == 0) ? bits.Get(3) + 3 : bits.Get(7) + 11;
        if (symbol < 18 && i == 0)
            return XADERR_ILLEGALDATA;
        const unsigned char value = symbol < 18 ? lengths[i - 1] : 0;
        for (unsigned k = 0; k < count && i < kTableSize; ++k)
            lengths[i++] = value;
    }
    if (bits.Overran())
        return XADERR_ILLEGALDATA;
    oldLengths = lengths;
    const unsigned char* at = lengths.data();
    if (!main.Build(at, kMainSymbols) || !dist.Build(at + kMainSymbols, kDistSymbols) ||
        !low.Build(at + kMainSymbols + kDistSymbols, kLowSymbols) ||
        !rep.Build(at + kMainSymbols + kDistSymbols + kLowSymbols, kRepSymbols))
        return XADERR_ILLEGALDATA;
    tablesRead = true;
    return XADERR_OK;
}

// A filter for a block of the stream ahead: its program (kept by number
// for the blocks after), where the block begins, its length and registers.
LONG Decoder::State::ReadFilter(bool ppm)
{
    bool bad = false;
    auto next = [&]() -> unsigned {
        const int byte = ppm ? ppmd.Decode(bits) : static_cast<int>(bits.Get(8));
        bad = bad || byte < 0;
        return static_cast<unsigned>(byte) & 0xFF;
    };
    const unsigned first = next();
    std::size_t length = (first & 7) + 1;
    if (length == 7) {
        length = next() + 7;
    } else if (length == 8) {
        length = next() << 8;
        length |= next();
    }
    std::vector<unsigned char> code(length);
    for (unsigned char& byte : code)
        byte = static_cast<unsigned char>(next());
    if (bad || bits.Overran())
        return XADERR_ILLEGALDATA;

    CodeBits in(code);
    std::size_t index = lastProgram;
    if (first & 0x80) {
        const std::uint32_t number = in.Number();
        if (number == 0) {
            programs.clear();
            pending.clear();
        }
        index = number == 0 ? 0 : number - 1;
    }
    if (index > programs.size() || pending.size() >= kMaxPending)
        return XADERR_ILLEGALDATA;
    const bool fresh = index == programs.size();
    if (fresh) {
        if (programs.size() >= kMaxPrograms)
            return XADERR_ILLEGALDATA;
        programs.emplace_back();
    }
    lastProgram = index;
    std::uint64_t start = in.Number();
    if (first & 0x40)
        start += 258;
    std::uint32_t blockLength = programs[index].lastLength;
    if (first & 0x20) {
        blockLength = in.Number();
        programs[index].lastLength = blockLength;
    }
    std::array<std::uint32_t, 7> registers{};
    if (first & 0x10) {
        const std::uint32_t set = in.Get(7);
        for (unsigned r = 0; r < registers.size(); ++r) {
            if (set & (1u << r))
                registers[r] = in.Number();
        }
    }
    if (fresh) {
        const std::uint32_t size = in.Number();
        if (size == 0 || size >= 0x10000)
            return XADERR_ILLEGALDATA;
        std::vector<unsigned char> program(size);
        for (unsigned char& byte : program)
            byte = static_cast<unsigned char>(in.Get(8));
        if (in.Overran())
            return XADERR_ILLEGALDATA;
        // Any other program would have to run in a virtual machine.
        if (!Identify(program, &programs[index].type))
            return XADERR_NOTSUPPORTED;
    }
    if (first & 0x08) {
        const std::uint32_t size = in.Number();
        if (size > kMaxFilterData)
            return XADERR_ILLEGALDATA;
        in.Drop(8 * size);  // data for a program: RAR's own take none
    }
    if (in.Overran() || blockLength == 0 || blockLength > kFilterMemory)
        return XADERR_ILLEGALDATA;
    pending.push_back({programs[index].type, pos + start, blockLength, registers[0], registers[1]});
    return XADERR_OK;
}

void Decoder::State::Copy(std::uint32_t length, std::uint32_t distance)
{
    std::uint64_t from = pos - distance;
    unsigned char* w = window.data();
    if (((pos & mask) + length < windowSize) && ((from & mask) + length < windowSize) && distance >= length) {
        std::memcpy(w + (pos & mask), w + (from & mask), length);
        pos += length;
        return;
    }
    for (std::uint32_t i = 0; i < length; ++i)
        w[(pos + i) & mask] = w[(from + i) & mask];
    pos += length;
}

// One symbol of the LZ stream; XADERR_OK, or -1 at the end of the file.
LONG Decoder::State::Step()
{
    if (ppmBlock)
        return StepPpmd();
    const int symbol = main.Decode(bits);
    if (symbol < 0)
        return XADERR_ILLEGALDATA;
    if (symbol < 256) {
        window[pos++ & mask] = static_cast<unsigned char>(symbol);
        return XADERR_OK;
    }
    if (symbol >= 271) {
        const unsigned slot = static_cast<unsigned>(symbol - 271);
        std::uint32_t length = kLengthBase[slot] + 3 + bits.Get(kLengthBits[slot]);
        const int d = dist.Decode(bits);
        if (d < 0)
            return XADERR_ILLEGALDATA;
        std::uint32_t distance = kDistances.base[d] + 1;
        const unsigned extra = kDistances.bits[d];
        if (d > 9 && extra > 0) {
            if (extra > 4)
                distance += bits.Get(extra - 4) << 4;
            if (lowRepeats > 0) {
                --lowRepeats;
                distance += prevLow;
            } else {
                const int lowSymbol = low.Decode(bits);
                if (lowSymbol < 0)
                    return XADERR_ILLEGALDATA;
                if (lowSymbol == 16) {
                    lowRepeats = kLowRepeats - 1;
                    distance += prevLow;
                } else {
                    distance += static_cast<std::uint32_t>(lowSymbol);
                    prevLow = static_cast<std::uint32_t>(lowSymbol);
                }
            }
        } else {
            distance += bits.Get(extra);
        }
        if (distance >= 0x2000)
            length += distance >= 0x40000 ? 2 : 1;
        oldDist = {distance, oldDist[0], oldDist[1], oldDist[2]};
        lastLength = length;
        Copy(length, distance);
        return XADERR_OK;
    }
    switch (symbol) {
    case 256: {
        // The end of a block: a new table follows, or the file ends and
        // the next one begins with new tables or with these.
        const bool newTable = bits.Get(1) != 0;
        if (newTable)
            return ReadTables();
        tablesRead = bits.Get(1) == 0;
        fileOver = true;
        return -1;
    }
    case 257:
        return ReadFilter(false);
    case 258:
        if (lastLength != 0)
            Copy(lastLength, oldDist[0]);
        return XADERR_OK;
    default:
        break;
    }
    if (symbol < 263) {
        const unsigned n = static_cast<unsigned>(symbol - 259);
        const std::uint32_t distance = oldDist[n];
        for (unsigned k = n; k > 0; --k)
            oldDist[k] = oldDist[k - 1];
        oldDist[0] = distance;
        const int slot = rep.Decode(bits);
        if (slot < 0)
            return XADERR_ILLEGALDATA;
        const std::uint32_t length = kLengthBase[slot] + 2 + bits.Get(kLengthBits[slot]);
        lastLength = length;
        Copy(length, distance);
        return XADERR_OK;
    }
    const unsigned slot = static_cast<unsigned>(symbol - 263);
    const std::uint32_t distance = kShortBase[slot] + 1 + bits.Get(kShortBits[slot]);
    oldDist = {distance, oldDist[0], oldDist[1], oldDist[2]};
    lastLength = 2;
    Copy(2, distance);
    return XADERR_OK;
}

// One byte of a PPMd block, or what an escape says: new tables, the end of
// the file, a filter, a match.
LONG Decoder::State::StepPpmd()
{
    const int byte = ppmd.Decode(bits);
    if (byte < 0)
        return XADERR_ILLEGALDATA;
    if (static_cast<unsigned>(byte) == escape) {
        const int code = ppmd.Decode(bits);
        switch (code) {
        case -1:
            return XADERR_ILLEGALDATA;
        case 0:
            return ReadTables();
        case 2:
            fileOver = true;
            return -1;
        case 3:
            return ReadFilter(true);
        case 4: {
            std::uint32_t distance = 0;
            for (int i = 0; i < 3; ++i) {
                const int b = ppmd.Decode(bits);
                if (b < 0)
                    return XADERR_ILLEGALDATA;
                distance = (distance << 8) | static_cast<std::uint32_t>(b);
            }
            const int length = ppmd.Decode(bits);
            if (length < 0)
                return XADERR_ILLEGALDATA;
            Copy(static_cast<std::uint32_t>(length) + 32, distance + 2);
            return XADERR_OK;
        }
        case 5: {
            const int length = ppmd.Decode(bits);
            if (length < 0)
                return XADERR_ILLEGALDATA;
            Copy(static_cast<std::uint32_t>(length) + 4, 1);
            return XADERR_OK;
        }
        default:
            break;  // the escape byte itself
        }
    }
    window[pos++ & mask] = static_cast<unsigned char>(byte);
    return XADERR_OK;
}

// Decodes until `until` bytes of the stream are in the window, or the
// file's end marker; XADERR_OK or the error.
LONG Decoder::State::DecodeSymbols(std::uint64_t until)
{
    while (pos < until && !fileOver) {
        const LONG r = Step();
        if (bits.Failed())
            return XADERR_INPUT;
        if (bits.Overran())
            return XADERR_ILLEGALDATA;
        if (r == -1)
            break;
        if (r != XADERR_OK)
            return r;
    }
    return XADERR_OK;
}

// Appends what of the stream's bytes from `at` belong to the file.
void Decoder::State::Emit(const unsigned char* data, std::size_t n, std::uint64_t at)
{
    if (at >= fileEnd)
        return;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, fileEnd - at));
    ready.insert(ready.end(), data, data + n);
}

void Decoder::State::EmitWindow(std::uint64_t from, std::uint64_t to)
{
    while (from < to) {
        const std::size_t at = static_cast<std::size_t>(from & mask);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, windowSize - at));
        Emit(window.data() + at, n, from);
        from += n;
    }
}

// The filter at `flushed`, and those after it over the same bytes, applied.
LONG Decoder::State::ApplyFilters()
{
    const Pending f = pending.front();
    std::vector<unsigned char> block(f.length);
    for (std::uint32_t i = 0; i < f.length; ++i)
        block[i] = window[(f.start + i) & mask];
    const auto fileOffset = static_cast<std::uint32_t>(f.start - fileStart);
    while (!pending.empty() && pending.front().start == f.start && pending.front().length == f.length) {
        const Pending g = pending.front();
        pending.pop_front();
        switch (g.type) {
        case FilterType::kE8:
        case FilterType::kE8E9:
            if (g.length < 4)
                return XADERR_ILLEGALDATA;
            UndoE8(block, fileOffset, g.type == FilterType::kE8E9);
            break;
        case FilterType::kItanium:
            if (g.length < 21)
                return XADERR_ILLEGALDATA;
            UndoItanium(block, fileOffset);
            break;
        case FilterType::kDelta:
            if (g.length > kFilterMemory / 2 || g.r0 == 0 || g.r0 > 1024)
                return XADERR_ILLEGALDATA;
            block = UndoDelta(block, g.r0);
            break;
        case FilterType::kRgb:
            if (g.length > kFilterMemory / 2 || g.length < 3 || g.r0 < 3 || g.r0 - 3 > g.length || g.r1 > 2)
                return XADERR_ILLEGALDATA;
            block = UndoRgb(block, g.r0 - 3, g.r1);
            break;
        case FilterType::kAudio:
            if (g.length > kFilterMemory / 2 || g.r0 == 0 || g.r0 > 128)
                return XADERR_ILLEGALDATA;
            block = UndoAudio(block, g.r0);
            break;
        }
    }
    Emit(block.data(), block.size(), f.start);
    flushed = f.start + f.length;
    return XADERR_OK;
}

// Passes the decoded bytes through the filters that cover them, as far as
// the filters' blocks are whole; at the `final` flush they must be.
LONG Decoder::State::Flush(bool final)
{
    while (flushed < pos) {
        if (pending.empty() || pending.front().start >= pos) {
            EmitWindow(flushed, pos);
            flushed = pos;
            break;
        }
        const Pending& f = pending.front();
        if (f.start < flushed)
            return XADERR_ILLEGALDATA;  // overlaps what was written
        if (f.start > flushed) {
            EmitWindow(flushed, f.start);
            flushed = f.start;
            continue;
        }
        if (f.start + f.length > pos)
            return final ? XADERR_ILLEGALDATA : XADERR_OK;
        const LONG r = ApplyFilters();
        if (r != XADERR_OK)
            return r;
    }
    return XADERR_OK;
}

// The next bytes of the file into `ready`.
LONG Decoder::State::Produce()
{
    ready.clear();
    readyAt = 0;
    while (ready.empty()) {
        if (flushed >= fileEnd)
            return XADERR_ILLEGALDATA;  // asked for more than the file holds
        const LONG r = DecodeSymbols(std::min(fileEnd, flushed + kChunk));
        if (r != XADERR_OK)
            return r;
        const bool final = pos >= fileEnd || fileOver;
        const LONG f = Flush(final);
        if (f != XADERR_OK)
            return f;
        if (pos - flushed > windowSize / 2)
            return XADERR_ILLEGALDATA;
        if (final && ready.empty())
            return XADERR_ILLEGALDATA;  // the data ends before the file does
    }
    return XADERR_OK;
}

// After the file's last byte: its end marker, which says whether the next
// file of the stream begins with new tables. Data that simply ends, as
// where it holds no marker, ends the file as well.
LONG Decoder::State::Trail()
{
    const std::uint64_t limit = pos + kTrailing;
    while (!fileOver && pos < limit && !bits.Exhausted()) {
        const LONG r = Step();
        if (bits.Failed())
            return XADERR_INPUT;
        if (bits.Overran() || r == -1)
            break;
        if (r != XADERR_OK)
            return r;
    }
    pending.clear();
    flushed = pos;
    return XADERR_OK;
}

Decoder::Decoder(std::size_t window)
    : state_(std::make_unique<State>(std::clamp(std::bit_ceil(window), kMinWindow, kMaxWindow)))
{
}

Decoder::~Decoder() = default;

LONG Decoder::Begin(ReadPacked read, std::uint64_t unpacked, bool solid)
{
    State& s = *state_;
    if (!solid || !s.started) {
        s.Reset();
    } else {
        if (s.error != XADERR_OK)
            return s.error;
        LONG r = Skip(Left());
        if (r == XADERR_OK)
            r = s.Trail();
        if (r != XADERR_OK)
            return s.error = r;
    }
    s.started = true;
    s.bits.Reset(std::move(read));
    s.pending.clear();
    s.ready.clear();
    s.readyAt = 0;
    s.flushed = s.pos;
    s.fileStart = s.pos;
    s.fileEnd = s.pos + unpacked;
    s.handed = 0;
    s.fileOver = false;
    // An empty file may come without data, and keeps the tables it has.
    if (!s.tablesRead && !s.bits.Exhausted())
        s.error = s.ReadTables();
    if (s.error == XADERR_OK && s.bits.Failed())
        s.error = XADERR_INPUT;
    return s.error;
}

LONG Decoder::Decode(unsigned char* out, std::size_t size)
{
    State& s = *state_;
    while (size > 0) {
        if (s.readyAt < s.ready.size()) {
            const std::size_t n = std::min(size, s.ready.size() - s.readyAt);
            if (out) {
                std::memcpy(out, s.ready.data() + s.readyAt, n);
                out += n;
            }
            s.readyAt += n;
            s.handed += n;
            size -= n;
            continue;
        }
        if (s.error != XADERR_OK)
            return s.error;
        if (!s.tablesRead && !s.ppmBlock)
            return s.error = XADERR_ILLEGALDATA;
        s.error = s.Produce();
    }
    return XADERR_OK;
}

LONG Decoder::Skip(std::uint64_t size)
{
    while (size > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk));
        const LONG r = Decode(nullptr, n);
        if (r != XADERR_OK)
            return r;
        size -= n;
    }
    return XADERR_OK;
}

std::uint64_t Decoder::Left() const
{
    return state_->fileEnd - state_->fileStart - state_->handed;
}

LONG DecodeSolid(std::span<const PackedFile> files, std::vector<unsigned char>* out, std::size_t window)
{
    Decoder decoder(window);
    bool solid = false;
    for (const PackedFile& file : files) {
        std::span<const unsigned char> left = file.packed;
        LONG r = decoder.Begin(
            [left](unsigned char* buffer, std::size_t size) mutable {
                const std::size_t n = std::min(size, left.size());
                if (n > 0)  // an empty span may have no bytes to point at
                    std::memcpy(buffer, left.data(), n);
                left = left.subspan(n);
                return static_cast<long>(n);
            },
            file.unpacked, solid);
        solid = true;
        if (r != XADERR_OK)
            return r;
        const std::size_t at = out->size();
        out->resize(at + file.unpacked);
        r = decoder.Decode(out->data() + at, file.unpacked);
        if (r != XADERR_OK)
            return r;
    }
    return XADERR_OK;
}

}  // namespace xad::rar29
