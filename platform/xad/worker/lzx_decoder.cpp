#include "xad/detail/lzx_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "xad/xadmaster.h"

namespace xad::lzx {
namespace {

constexpr unsigned kLiterals = 256;
constexpr unsigned kSymbols = 768;
constexpr unsigned kPretreeSymbols = 20;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr unsigned kMaxCodeLength = 16;
constexpr std::size_t kWindow = 65536;
// Room past the window's end for a match that starts just before it.
constexpr std::size_t kWindowSlack = kMaxMatch;
constexpr std::size_t kInputChunk = 65536;

// Offset and length slots: base value and count of footer bits.
constexpr std::array<std::uint32_t, 32> kSlotBase = {0,    1,    2,    3,     4,     6,     8,     12,
                                                     16,   24,   32,   48,    64,    96,    128,   192,
                                                     256,  384,  512,  768,   1024,  1536,  2048,  3072,
                                                     4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152};
constexpr std::array<std::uint8_t, 32> kSlotBits = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

enum BlockType : unsigned { kReused = 1, kVerbatim = 2, kAligned = 3 };

constexpr std::array<std::uint8_t, 256> kReversedBytes = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i) table[b] |= static_cast<std::uint8_t>(((b >> i) & 1u) << (7 - i));
    return table;
}();

// The low `length` bits of `code` (at most 16) in reverse order.
std::uint32_t Reverse(std::uint32_t code, unsigned length)
{
    const std::uint32_t reversed16 = (kReversedBytes[code & 0xff] << 8) | kReversedBytes[(code >> 8) & 0xff];
    return reversed16 >> (16 - length);
}

// A canonical Huffman code read from the least significant bit up: codes
// of up to `Primary` bits come from one table lookup, longer ones from the
// canonical ranges of each length.
template <unsigned Symbols, unsigned Primary>
class Huffman {
public:
    // False when the lengths over-subscribe the code space. A code that is
    // not complete is kept: its unused bit patterns fail when they are read.
    bool Build(const std::uint8_t* lengths)
    {
        std::array<std::uint32_t, kMaxCodeLength + 1> count{};
        for (unsigned s = 0; s < Symbols; ++s) ++count[lengths[s]];
        count[0] = 0;
        std::int64_t left = 1;
        for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
            left = left * 2 - count[l];
            if (left < 0) return false;
        }
        std::array<std::uint32_t, kMaxCodeLength + 1> next{};
        std::uint32_t code = 0;
        std::uint32_t index = 0;
        for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
            first_[l] = code;
            count_[l] = count[l];
            offset_[l] = index;
            next[l] = code;
            index += count[l];
            code = (code + count[l]) << 1;
        }
        table_.fill(0);
        std::array<std::uint32_t, kMaxCodeLength + 1> placed{};
        for (unsigned s = 0; s < Symbols; ++s) {
            const unsigned l = lengths[s];
            if (l == 0) continue;
            sorted_[offset_[l] + placed[l]++] = static_cast<std::uint16_t>(s);
            const std::uint32_t canonical = next[l]++;
            if (l > Primary) continue;
            const auto entry = static_cast<std::uint16_t>((l << 12) | s);
            for (std::uint32_t i = Reverse(canonical, l); i < table_.size(); i += 1u << l) table_[i] = entry;
        }
        return true;
    }

    // The symbol at the bottom of `bits` (at least 16 of them), and its
    // length in `*length`; -1 for a bit pattern that is no code.
    int Decode(std::uint64_t bits, unsigned* length) const
    {
        const std::uint16_t entry = table_[bits & (table_.size() - 1)];
        if (entry != 0) {
            *length = entry >> 12;
            return entry & 0xfff;
        }
        return DecodeLong(bits, length);
    }

private:
    int DecodeLong(std::uint64_t bits, unsigned* length) const
    {
        const std::uint32_t msbFirst = Reverse(static_cast<std::uint32_t>(bits & 0xffff), kMaxCodeLength);
        for (unsigned l = Primary + 1; l <= kMaxCodeLength; ++l) {
            const std::uint32_t rank = (msbFirst >> (kMaxCodeLength - l)) - first_[l];
            if (rank < count_[l]) {
                *length = l;
                return sorted_[offset_[l] + rank];
            }
        }
        return -1;
    }

    std::array<std::uint16_t, 1u << Primary> table_{};
    std::array<std::uint32_t, kMaxCodeLength + 1> first_{};
    std::array<std::uint32_t, kMaxCodeLength + 1> count_{};
    std::array<std::uint32_t, kMaxCodeLength + 1> offset_{};
    std::array<std::uint16_t, Symbols> sorted_{};
};

}  // namespace

// The packed bytes are 16-bit words, high byte first, whose bits are read
// from the least significant one up; `bits` holds up to 64 of them.
struct Decoder::State {
    ReadPacked read;
    std::uint64_t produced = 0;
    LONG error = XADERR_OK;

    std::vector<unsigned char> input = std::vector<unsigned char>(kInputChunk);
    std::size_t inputAt = 0;
    std::size_t inputEnd = 0;
    bool inputDone = false;
    std::uint64_t bits = 0;
    unsigned bitCount = 0;
    // Zero bits added past the packed data's end, so that a lookahead can
    // always be taken; reading into them means the data ended early.
    unsigned phantom = 0;

    std::vector<unsigned char> window = std::vector<unsigned char>(kWindow + kWindowSlack);
    std::size_t writeAt = 0;    // may run into the slack by one match
    std::size_t handAt = 0;     // bytes in [handAt, writeAt) are not handed out yet

    unsigned blockType = 0;
    std::uint32_t blockLeft = 0;
    std::uint32_t lastOffset = 1;
    std::array<std::uint8_t, kSymbols> lengths{};
    Huffman<kSymbols, 12> main;
    Huffman<8, 7> aligned;
    Huffman<kPretreeSymbols, 8> pretree;

    LONG Produce(unsigned char* out, std::uint64_t size);
    LONG Fill(std::size_t wanted);
    LONG DecodeSymbols(std::size_t limit);
    LONG ReadBlockHeader();
    LONG ReadLengths(unsigned begin, unsigned end, unsigned fix);
    void CopyMatch(std::uint32_t distance, std::uint32_t length);

    void Refill()
    {
        if (bitCount > 48) return;
        if (inputEnd - inputAt >= 8) {
            do {
                const std::uint32_t word = (input[inputAt] << 8) | input[inputAt + 1];
                inputAt += 2;
                bits |= static_cast<std::uint64_t>(word) << bitCount;
                bitCount += 16;
            } while (bitCount <= 48);
            return;
        }
        RefillSlow();
    }
    void RefillSlow();
    void Drop(unsigned count)
    {
        bits >>= count;
        bitCount -= count;
    }
    std::uint32_t Take(unsigned count)
    {
        const auto value = static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << count) - 1));
        Drop(count);
        return value;
    }
    // Bits read with a refill first; for the headers and tables.
    std::uint32_t Get(unsigned count)
    {
        Refill();
        return Take(count);
    }
    bool Overrun() const { return bitCount < phantom; }
    template <typename Tree>
    int Symbol(const Tree& tree)
    {
        Refill();
        unsigned length = 0;
        const int symbol = tree.Decode(bits, &length);
        if (symbol >= 0) Drop(length);
        return symbol;
    }
};

void Decoder::State::RefillSlow()
{
    while (bitCount <= 48) {
        if (inputEnd - inputAt < 2 && !inputDone && error == XADERR_OK) {
            const std::size_t keep = inputEnd - inputAt;
            std::memmove(input.data(), input.data() + inputAt, keep);
            inputAt = 0;
            inputEnd = keep;
            while (inputEnd < input.size() && !inputDone) {
                const long got = read(input.data() + inputEnd, input.size() - inputEnd);
                if (got < 0 || static_cast<std::size_t>(got) > input.size() - inputEnd) {
                    error = XADERR_INPUT;
                    inputDone = true;
                } else if (got == 0) {
                    inputDone = true;
                } else {
                    inputEnd += static_cast<std::size_t>(got);
                }
            }
        }
        std::uint32_t word = 0;
        if (inputEnd - inputAt >= 2) {
            word = (input[inputAt] << 8) | input[inputAt + 1];
            inputAt += 2;
        } else {
            // A lone last byte is half a word: no bits of its own.
            inputAt = inputEnd;
            phantom += 16;
        }
        bits |= static_cast<std::uint64_t>(word) << bitCount;
        bitCount += 16;
    }
}

// Reads the Huffman trees' code lengths for symbols [begin, end) as
// changes against the lengths before. `fix` is 1 for the literals and 0
// for the matches: the run lengths differ between the two.
LONG Decoder::State::ReadLengths(unsigned begin, unsigned end, unsigned fix)
{
    std::array<std::uint8_t, kPretreeSymbols> pre{};
    for (auto& l : pre) l = static_cast<std::uint8_t>(Get(4));
    if (!pretree.Build(pre.data())) return XADERR_ILLEGALDATA;
    for (unsigned at = begin; at < end;) {
        const int symbol = Symbol(pretree);
        if (symbol < 0 || Overrun()) return XADERR_ILLEGALDATA;
        unsigned run = 1;
        unsigned value = 0;
        if (symbol == 17) {
            run = 3 + fix + Get(4);
        } else if (symbol == 18) {
            run = 19 + fix + Get(6 - fix);
        } else {
            int change = symbol;
            if (symbol == 19) {
                run = 3 + fix + Get(1);
                change = Symbol(pretree);
                // A change of 18 or 19 is only defined where it leaves a length.
                if (change < 0 || lengths[at] + 17u < static_cast<unsigned>(change)) return XADERR_ILLEGALDATA;
            }
            value = (lengths[at] + 17 - static_cast<unsigned>(change)) % 17;
        }
        // A run past the section's end stops at it.
        run = std::min(run, end - at);
        std::memset(lengths.data() + at, static_cast<int>(value), run);
        at += run;
    }
    return Overrun() ? XADERR_ILLEGALDATA : XADERR_OK;
}

LONG Decoder::State::ReadBlockHeader()
{
    blockType = Get(3);
    if (blockType != kReused && blockType != kVerbatim && blockType != kAligned) return XADERR_ILLEGALDATA;
    if (blockType == kAligned) {
        std::array<std::uint8_t, 8> alignedLengths{};
        for (auto& l : alignedLengths) l = static_cast<std::uint8_t>(Get(3));
        if (!aligned.Build(alignedLengths.data())) return XADERR_ILLEGALDATA;
    }
    blockLeft = Get(8) << 16;
    blockLeft |= Get(8) << 8;
    blockLeft |= Get(8);
    if (Overrun()) return XADERR_ILLEGALDATA;
    if (blockType != kReused) {
        if (const LONG e = ReadLengths(0, kLiterals, 1); e != XADERR_OK) return e;
        if (const LONG e = ReadLengths(kLiterals, kSymbols, 0); e != XADERR_OK) return e;
        if (!main.Build(lengths.data())) return XADERR_ILLEGALDATA;
    }
    return XADERR_OK;
}

// Copies a match of `length` bytes from `distance` back to the window's
// write position. A match may reach before the stream's start: the packer
// counts on a window of zeros there (Amiga-made streams begin with runs of
// zeros coded so), which the window is until its first round is done.
void Decoder::State::CopyMatch(std::uint32_t distance, std::uint32_t length)
{
    unsigned char* w = window.data();
    std::size_t to = writeAt;
    std::size_t left = length;
    if (distance > to) {
        // The source starts in the window's previous round, at its end.
        const std::size_t from = to + kWindow - distance;
        const std::size_t first = std::min(left, kWindow - from);
        std::memmove(w + to, w + from, first);
        to += first;
        left -= first;
    }
    const unsigned char* from = w + to - distance;
    unsigned char* dst = w + to;
    if (distance >= left) {
        std::memcpy(dst, from, left);
    } else if (distance == 1) {
        std::memset(dst, *from, left);
    } else {
        // Overlapping: every step reads only bytes written before it. The
        // bytes past the match's end are still the window's previous
        // round, so no step writes beyond it.
        std::size_t i = 0;
        if (distance >= 8)
            for (; i + 8 <= left; i += 8) std::memcpy(dst + i, from + i, 8);
        for (; i < left; ++i) dst[i] = from[i];
    }
    writeAt += length;
}

// Decodes symbols into the window until its write position reaches
// `limit` (or passes it by one match).
LONG Decoder::State::DecodeSymbols(std::size_t limit)
{
    unsigned char* w = window.data();
    while (writeAt < limit) {
        if (blockLeft == 0) {
            if (const LONG e = ReadBlockHeader(); e != XADERR_OK) return e;
            continue;
        }
        Refill();
        unsigned length = 0;
        const int symbol = main.Decode(bits, &length);
        if (symbol < 0) return XADERR_ILLEGALDATA;
        Drop(length);
        if (symbol < static_cast<int>(kLiterals)) {
            w[writeAt++] = static_cast<unsigned char>(symbol);
            --blockLeft;
            if (Overrun()) return XADERR_ILLEGALDATA;
            continue;
        }
        const unsigned match = static_cast<unsigned>(symbol) - kLiterals;
        const unsigned offsetSlot = match & 31;
        const unsigned footer = kSlotBits[offsetSlot];
        std::uint32_t distance = kSlotBase[offsetSlot];
        if (blockType == kAligned && footer >= 3) {
            distance += Take(footer - 3) << 3;
            const int low = aligned.Decode(bits, &length);
            if (low < 0) return XADERR_ILLEGALDATA;
            Drop(length);
            distance += static_cast<std::uint32_t>(low);
        } else {
            distance += Take(footer);
            if (distance == 0) distance = lastOffset;
        }
        lastOffset = distance;
        const unsigned lengthSlot = match >> 5;
        const std::uint32_t count = kSlotBase[lengthSlot] + kMinMatch + Take(kSlotBits[lengthSlot]);
        if (Overrun() || count > blockLeft) return XADERR_ILLEGALDATA;
        CopyMatch(distance, count);
        blockLeft -= count;
    }
    return XADERR_OK;
}

// Decodes at least one more byte into the window, up to `wanted` where
// they fit before its end.
LONG Decoder::State::Fill(std::size_t wanted)
{
    if (writeAt >= kWindow) {
        // The bytes past the end begin the window's next round.
        const std::size_t over = writeAt - kWindow;
        std::memmove(window.data(), window.data() + kWindow, over);
        writeAt = over;
        handAt = over;
    }
    const std::size_t limit = writeAt + std::min(wanted, kWindow - writeAt);
    const LONG result = DecodeSymbols(limit);
    // A failed read leaves zero bits behind it: its own error comes first.
    return error != XADERR_OK ? error : result;
}

LONG Decoder::State::Produce(unsigned char* out, std::uint64_t size)
{
    if (error != XADERR_OK) return error;
    while (size > 0) {
        if (handAt == writeAt) {
            const LONG result = Fill(static_cast<std::size_t>(std::min<std::uint64_t>(size, kWindow)));
            if (result != XADERR_OK) {
                error = result;
                return error;
            }
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, writeAt - handAt));
        if (out != nullptr) {
            std::memcpy(out, window.data() + handAt, n);
            out += n;
        }
        handAt += n;
        produced += n;
        size -= n;
    }
    return XADERR_OK;
}

Decoder::Decoder(ReadPacked read) : state_(std::make_unique<State>())
{
    state_->read = std::move(read);
}

Decoder::~Decoder() = default;

LONG Decoder::Decode(unsigned char* out, std::size_t size)
{
    return state_->Produce(out, size);
}

LONG Decoder::Skip(std::uint64_t size)
{
    return state_->Produce(nullptr, size);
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
