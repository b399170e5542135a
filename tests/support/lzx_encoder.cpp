#include "support/lzx_encoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <queue>
#include <stdexcept>
#include <utility>

namespace qbx_test {
namespace {

constexpr unsigned kLiterals = 256;
constexpr unsigned kSymbols = 768;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr unsigned kMaxDistance = 65535;

// Offset and length slots: base value and count of footer bits.
constexpr std::array<unsigned, 32> kSlotBase = {0,    1,    2,    3,    4,     6,     8,     12,
                                                16,   24,   32,   48,   64,    96,    128,   192,
                                                256,  384,  512,  768,  1024,  1536,  2048,  3072,
                                                4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152};
constexpr std::array<unsigned, 32> kSlotBits = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

unsigned SlotOf(unsigned value)
{
    unsigned slot = 31;
    while (kSlotBase[slot] > value) --slot;
    return slot;
}

// Huffman code lengths of at most `limit` bits, complete (at least two
// symbols get a code); frequencies are halved until the code fits.
std::vector<unsigned char> CodeLengths(std::vector<std::uint32_t> freq, unsigned limit)
{
    auto used = std::count_if(freq.begin(), freq.end(), [](auto f) { return f > 0; });
    for (std::size_t i = 0; i < freq.size() && used < 2; ++i)
        if (freq[i] == 0) {
            freq[i] = 1;
            ++used;
        }
    for (;;) {
        using Node = std::pair<std::uint64_t, int>;
        std::priority_queue<Node, std::vector<Node>, std::greater<>> queue;
        std::vector<int> parent(freq.size() * 2, -1);
        for (std::size_t i = 0; i < freq.size(); ++i)
            if (freq[i] > 0) queue.emplace(freq[i], static_cast<int>(i));
        int next = static_cast<int>(freq.size());
        while (queue.size() > 1) {
            const Node a = queue.top();
            queue.pop();
            const Node b = queue.top();
            queue.pop();
            parent[static_cast<std::size_t>(a.second)] = next;
            parent[static_cast<std::size_t>(b.second)] = next;
            queue.emplace(a.first + b.first, next++);
        }
        std::vector<unsigned char> lengths(freq.size(), 0);
        unsigned longest = 0;
        for (std::size_t i = 0; i < freq.size(); ++i) {
            if (freq[i] == 0) continue;
            unsigned depth = 0;
            for (int at = static_cast<int>(i); parent[static_cast<std::size_t>(at)] >= 0; at = parent[static_cast<std::size_t>(at)]) ++depth;
            lengths[i] = static_cast<unsigned char>(depth);
            longest = std::max(longest, depth);
        }
        if (longest <= limit) return lengths;
        for (auto& f : freq)
            if (f > 0) f = (f + 1) / 2;
    }
}

// Canonical codes: shorter codes first, in symbol order within a length;
// each code's first bit is the one the decoder reads first.
std::vector<std::uint32_t> CodesOf(const std::vector<unsigned char>& lengths)
{
    std::array<std::uint32_t, 18> first{};
    std::array<std::uint32_t, 18> count{};
    for (auto length : lengths) ++count[length];
    count[0] = 0;
    std::uint32_t code = 0;
    for (unsigned length = 1; length <= 17; ++length) {
        first[length] = code;
        code = (code + count[length]) << 1;
    }
    std::vector<std::uint32_t> codes(lengths.size(), 0);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const unsigned length = lengths[i];
        if (length == 0) continue;
        const std::uint32_t canonical = first[length]++;
        std::uint32_t reversed = 0;
        for (unsigned bit = 0; bit < length; ++bit) reversed |= ((canonical >> bit) & 1u) << (length - 1 - bit);
        codes[i] = reversed;
    }
    return codes;
}

struct Tree {
    std::vector<unsigned char> lengths;
    std::vector<std::uint32_t> codes;
    void Set(std::vector<unsigned char> l)
    {
        lengths = std::move(l);
        codes = CodesOf(lengths);
    }
    void Put(LzxBitWriter& out, unsigned symbol) const
    {
        if (lengths[symbol] == 0) throw std::logic_error("lzx encoder: symbol without a code");
        out.Put(codes[symbol], lengths[symbol]);
    }
};

struct Token {
    unsigned length;    // 0 for a literal
    unsigned value;     // the literal, or the match's distance
};

// Greedy hash-chain matching within [begin, end), looking back over the
// whole window; the last distance is tried first.
class MatchFinder {
public:
    MatchFinder(std::span<const unsigned char> data, unsigned depth)
        : data_(data), depth_(depth), head_(1u << kHashBits, -1), prev_(data.size(), -1)
    {
    }

    void Block(std::size_t begin, std::size_t end, unsigned* last, std::vector<Token>* tokens)
    {
        for (std::size_t at = begin; at < end;) {
            const unsigned limit = static_cast<unsigned>(std::min<std::size_t>(kMaxMatch, end - at));
            unsigned bestLength = 0;
            unsigned bestDistance = 0;
            if (limit >= kMinMatch && *last <= at) {
                bestLength = Length(at, at - *last, limit);
                bestDistance = *last;
            }
            if (limit >= kMinMatch && at + 2 < data_.size()) {
                long candidate = head_[Hash(at)];
                for (unsigned tries = 0; candidate >= 0 && tries < depth_; ++tries) {
                    const std::size_t distance = at - static_cast<std::size_t>(candidate);
                    if (distance > kMaxDistance) break;
                    const unsigned length = Length(at, static_cast<std::size_t>(candidate), limit);
                    if (length > bestLength) {
                        bestLength = length;
                        bestDistance = static_cast<unsigned>(distance);
                    }
                    candidate = prev_[static_cast<std::size_t>(candidate)];
                }
            }
            if (bestLength < kMinMatch) {
                tokens->push_back({0, data_[at]});
                Insert(at++);
                continue;
            }
            tokens->push_back({bestLength, bestDistance});
            *last = bestDistance;
            for (unsigned i = 0; i < bestLength; ++i) Insert(at++);
        }
    }

private:
    static constexpr unsigned kHashBits = 15;

    unsigned Hash(std::size_t at) const
    {
        const std::uint32_t v = data_[at] | (data_[at + 1] << 8) | (static_cast<std::uint32_t>(data_[at + 2]) << 16);
        return (v * 2654435761u) >> (32 - kHashBits);
    }
    void Insert(std::size_t at)
    {
        if (at + 2 >= data_.size()) return;
        const unsigned h = Hash(at);
        prev_[at] = head_[h];
        head_[h] = static_cast<long>(at);
    }
    unsigned Length(std::size_t at, std::size_t from, unsigned limit) const
    {
        unsigned length = 0;
        while (length < limit && data_[from + length] == data_[at + length]) ++length;
        return length;
    }

    std::span<const unsigned char> data_;
    unsigned depth_;
    std::vector<long> head_;
    std::vector<long> prev_;
};

// One coded match: its main symbol and footers.
struct Coded {
    unsigned symbol;
    unsigned offsetSlot;
    unsigned offsetFooter;
    unsigned lengthSlot;
    unsigned lengthFooter;
};

Coded CodeMatch(const Token& token, unsigned* last)
{
    Coded coded{};
    if (token.value == *last) {
        coded.offsetSlot = 0;
    } else {
        coded.offsetSlot = SlotOf(token.value);
        coded.offsetFooter = token.value - kSlotBase[coded.offsetSlot];
    }
    *last = token.value;
    coded.lengthSlot = SlotOf(token.length - kMinMatch);
    coded.lengthFooter = token.length - kMinMatch - kSlotBase[coded.lengthSlot];
    coded.symbol = kLiterals + coded.offsetSlot + (coded.lengthSlot << 5);
    return coded;
}

// The code lengths of [begin, end) of the main tree, as the pretree codes
// them against the lengths before: 0-16 a change of length, 17 and 18 runs
// of zeros, 19 a short run of one length.
void PutLengths(LzxBitWriter& out, const std::vector<unsigned char>& lengths, std::vector<unsigned char>* previous, unsigned begin,
                unsigned end)
{
    const unsigned fix = begin == 0 ? 1 : 0;
    struct Step {
        unsigned symbol;
        unsigned extra;
        unsigned extraBits;
        unsigned delta;    // for 19: the pretree symbol that follows
    };
    std::vector<Step> steps;
    auto delta = [&](unsigned at) { return static_cast<unsigned>(((*previous)[at] + 17 - lengths[at]) % 17); };
    for (unsigned at = begin; at < end;) {
        unsigned run = 1;
        while (at + run < end && lengths[at + run] == lengths[at]) ++run;
        if (lengths[at] == 0 && run >= 19 + fix) {
            const unsigned n = std::min(run, fix ? 51u : 82u);
            steps.push_back({18, n - 19 - fix, 6 - fix, 0});
            at += n;
        } else if (lengths[at] == 0 && run >= 3 + fix) {
            const unsigned n = std::min(run, 18 + fix);
            steps.push_back({17, n - 3 - fix, 4, 0});
            at += n;
        } else if (run >= 3 + fix) {
            const unsigned n = std::min(run, 4 + fix);
            steps.push_back({19, n - 3 - fix, 1, delta(at)});
            at += n;
        } else {
            steps.push_back({delta(at), 0, 0, 0});
            ++at;
        }
    }
    std::vector<std::uint32_t> freq(20, 0);
    for (const auto& step : steps) {
        ++freq[step.symbol];
        if (step.symbol == 19) ++freq[step.delta];
    }
    Tree pretree;
    pretree.Set(CodeLengths(freq, 15));
    for (unsigned i = 0; i < 20; ++i) out.Put(pretree.lengths[i], 4);
    for (const auto& step : steps) {
        pretree.Put(out, step.symbol);
        if (step.extraBits > 0) out.Put(step.extra, step.extraBits);
        if (step.symbol == 19) pretree.Put(out, step.delta);
    }
    std::copy(lengths.begin() + begin, lengths.begin() + end, previous->begin() + begin);
}

enum BlockType : unsigned { kReused = 1, kVerbatim = 2, kAligned = 3 };

BlockType TypeOf(LzxBlocks blocks, std::size_t index)
{
    switch (blocks) {
    case LzxBlocks::Verbatim: return kVerbatim;
    case LzxBlocks::Aligned: return kAligned;
    case LzxBlocks::Reused: return index == 0 ? kVerbatim : kReused;
    case LzxBlocks::Rotation: break;
    }
    constexpr std::array<BlockType, 3> rotation = {kVerbatim, kReused, kAligned};
    return rotation[index % 3];
}

class Encoder {
public:
    Encoder(std::span<const unsigned char> data, const LzxEncoding& how)
        : data_(data), how_(how), finder_(data, how.chainDepth), previous_(kSymbols, 0)
    {
        main_.Set(std::vector<unsigned char>(kSymbols, 0));
    }

    std::vector<unsigned char> Run()
    {
        if (how_.blockSize == 0 || how_.blockSize > 0xffffff) throw std::invalid_argument("lzx encoder: block size");
        std::vector<std::vector<Token>> blocks;
        for (std::size_t begin = 0; begin < data_.size(); begin += how_.blockSize) {
            const std::size_t end = std::min(data_.size(), begin + how_.blockSize);
            blocks.emplace_back();
            if (how_.matches) {
                finder_.Block(begin, end, &findLast_, &blocks.back());
            } else {
                for (std::size_t at = begin; at < end; ++at) blocks.back().push_back({0, data_[at]});
            }
            blockLengths_.push_back(end - begin);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const bool nextReuses = i + 1 < blocks.size() && TypeOf(how_.blocks, i + 1) == kReused;
            PutBlock(blocks[i], blockLengths_[i], TypeOf(how_.blocks, i), nextReuses);
        }
        return out_.Finish();
    }

private:
    void PutBlock(const std::vector<Token>& tokens, std::size_t length, BlockType type, bool nextReuses)
    {
        std::vector<Coded> coded;
        std::vector<std::uint32_t> freq(kSymbols, nextReuses ? 1 : 0);
        std::vector<std::uint32_t> alignedFreq(8, 0);
        unsigned last = codeLast_;
        for (const auto& token : tokens) {
            if (token.length == 0) {
                ++freq[token.value];
                continue;
            }
            coded.push_back(CodeMatch(token, &last));
            ++freq[coded.back().symbol];
            if (kSlotBits[coded.back().offsetSlot] >= 3) ++alignedFreq[coded.back().offsetFooter & 7];
        }
        out_.Put(type, 3);
        Tree aligned;
        if (type == kAligned) {
            aligned.Set(CodeLengths(alignedFreq, 7));
            for (auto l : aligned.lengths) out_.Put(l, 3);
        }
        out_.Put(static_cast<std::uint32_t>(length >> 16), 8);
        out_.Put(static_cast<std::uint32_t>(length >> 8), 8);
        out_.Put(static_cast<std::uint32_t>(length), 8);
        if (type != kReused) {
            main_.Set(CodeLengths(freq, 16));
            PutLengths(out_, main_.lengths, &previous_, 0, kLiterals);
            PutLengths(out_, main_.lengths, &previous_, kLiterals, kSymbols);
        }
        std::size_t next = 0;
        for (const auto& token : tokens) {
            if (token.length == 0) {
                main_.Put(out_, token.value);
                continue;
            }
            const Coded& c = coded[next++];
            main_.Put(out_, c.symbol);
            const unsigned bits = kSlotBits[c.offsetSlot];
            if (type == kAligned && bits >= 3) {
                out_.Put(c.offsetFooter >> 3, bits - 3);
                aligned.Put(out_, c.offsetFooter & 7);
            } else {
                out_.Put(c.offsetFooter, bits);
            }
            out_.Put(c.lengthFooter, kSlotBits[c.lengthSlot]);
        }
        codeLast_ = last;
    }

    std::span<const unsigned char> data_;
    LzxEncoding how_;
    MatchFinder finder_;
    LzxBitWriter out_;
    Tree main_;
    std::vector<unsigned char> previous_;
    std::vector<std::size_t> blockLengths_;
    unsigned findLast_ = 1;
    unsigned codeLast_ = 1;
};

}  // namespace

void LzxBitWriter::Put(std::uint32_t value, unsigned bits)
{
    acc_ |= static_cast<std::uint64_t>(value & ((1u << bits) - 1)) << count_;
    count_ += bits;
    while (count_ >= 16) {
        bytes_.push_back(static_cast<unsigned char>(acc_ >> 8));
        bytes_.push_back(static_cast<unsigned char>(acc_));
        acc_ >>= 16;
        count_ -= 16;
    }
}

void LzxBitWriter::PutCode(std::uint32_t code, unsigned length)
{
    for (unsigned bit = length; bit-- > 0;) Put((code >> bit) & 1u, 1);
}

std::vector<unsigned char> LzxBitWriter::Finish()
{
    if (count_ > 0) Put(0, 16 - count_);
    return std::move(bytes_);
}

std::vector<unsigned char> EncodeLzx(std::span<const unsigned char> data, const LzxEncoding& how)
{
    return Encoder(data, how).Run();
}

}  // namespace qbx_test
