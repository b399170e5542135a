// PPMd variant H, Shkarin's PPMII model, as 7z and RAR 2.9 both store it;
// each format brings its own range decoder. The model lives in one block of
// the size the archive states, as its encoder's did: contexts and symbol
// states in 12-byte units, linked by offsets into the block, and the text
// they were made of below them. Encoder and decoder must grow and restart
// the model at the same symbols, so its allocator and every update follow
// the encoder step for step.
//
// A range decoder offers Threshold(total) (the count the code stands at, of
// `total`), Decode(start, size) (takes that share and normalizes) and
// DecodeBit(size0) (true for the 0 of a 14-bit probability `size0`).
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/ppmd_h.h is private to the archive library"
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace xad::ppmd {

constexpr unsigned kMaxOrder = 64;
constexpr unsigned kUnitSize = 12;
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr unsigned kIndexes = 38;  // block sizes of the allocator, 1 to 128 units

constexpr std::uint16_t kInitBinEscape[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr unsigned char kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// A symbol of a context, its frequency and the context that follows it
// (or, while it has none, the place in the text after it).
struct State {
    std::uint8_t symbol;
    std::uint8_t freq;
    std::uint16_t successorLow;
    std::uint16_t successorHigh;
};

// A context: its states (or, with one, the state itself from `summFreq`
// on) and the context one symbol shorter.
struct Context {
    std::uint16_t numStats;
    std::uint16_t summFreq;
    std::uint32_t stats;
    std::uint32_t suffix;
};

// A free block while the free lists are joined: `stamp` 0 where the first
// two bytes of a state or a context are never 0.
struct Node {
    std::uint16_t stamp;
    std::uint16_t units;
    std::uint32_t next;
    std::uint32_t unused;
};

static_assert(sizeof(State) == 6 && sizeof(Context) == kUnitSize && sizeof(Node) == kUnitSize);

// Secondary escape estimation for contexts whose symbols were masked.
struct See {
    std::uint16_t summ;
    std::uint8_t shift;
    std::uint8_t count;
};

// The tables of unit counts and context sizes.
struct Tables {
    std::array<std::uint8_t, kIndexes> indexToUnits{};
    std::array<std::uint8_t, 128> unitsToIndex{};
    std::array<std::uint8_t, 256> statsToSeeIndex{};
    std::array<std::uint8_t, 256> statsToBinIndex{};

    Tables()
    {
        for (unsigned i = 0, k = 0; i < kIndexes; ++i) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            for (; step > 0; --step)
                unitsToIndex[k++] = static_cast<std::uint8_t>(i);
            indexToUnits[i] = static_cast<std::uint8_t>(k);
        }
        statsToBinIndex[0] = 0;
        statsToBinIndex[1] = 2;
        std::fill(statsToBinIndex.begin() + 2, statsToBinIndex.begin() + 11, 4);
        std::fill(statsToBinIndex.begin() + 11, statsToBinIndex.end(), 6);
        unsigned i = 0;
        for (; i < 3; ++i)
            statsToSeeIndex[i] = static_cast<std::uint8_t>(i);
        for (unsigned m = i, k = 1; i < 256; ++i) {
            statsToSeeIndex[i] = static_cast<std::uint8_t>(m);
            if (--k == 0)
                k = ++m - 2;
        }
    }
};

inline const Tables kTables;

class Model {
public:
    static constexpr int kEndMark = -1;
    static constexpr int kDamaged = -2;
    static constexpr int kEscaped = -3;

    Model() = default;
    ~Model() { std::free(memory_); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // A block of `size` bytes; one of that size already there is kept.
    bool Allocate(std::uint32_t size)
    {
        if (memory_ != nullptr && size_ == size)
            return true;
        std::free(memory_);
        // The end of the block, where contexts begin, on a 4-byte boundary.
        alignOffset_ = (4 - size) & 3;
        memory_ = static_cast<unsigned char*>(std::malloc(alignOffset_ + size));
        size_ = memory_ != nullptr ? size : 0;
        started_ = false;
        return memory_ != nullptr;
    }

    // A fresh model of `maxOrder` (2 to kMaxOrder) in the block.
    void Start(unsigned maxOrder)
    {
        maxOrder_ = maxOrder;
        Restart();
        started_ = true;
    }
    bool Started() const { return started_; }
    // The model can no longer go on, as after damage.
    void Stop() { started_ = false; }

    // The next symbol; kEndMark for the escape past order 0, kDamaged for
    // a code no symbol has.
    template <class RangeDecoder>
    int DecodeSymbol(RangeDecoder& rc);

private:
    // ---- Offsets into the block.
    std::uint32_t Ref(const void* p) const
    {
        return static_cast<std::uint32_t>(static_cast<const unsigned char*>(p) - memory_);
    }
    Context* Ctx(std::uint32_t ref) const { return reinterpret_cast<Context*>(memory_ + ref); }
    State* Stats(const Context* c) const { return reinterpret_cast<State*>(memory_ + c->stats); }
    static State* OneState(Context* c) { return reinterpret_cast<State*>(&c->summFreq); }
    static std::uint32_t Successor(const State* s)
    {
        return s->successorLow | (static_cast<std::uint32_t>(s->successorHigh) << 16);
    }
    static void SetSuccessor(State* s, std::uint32_t v)
    {
        s->successorLow = static_cast<std::uint16_t>(v);
        s->successorHigh = static_cast<std::uint16_t>(v >> 16);
    }
    static unsigned HiBits(unsigned symbol) { return symbol >= 0x40 ? 8 : 0; }
    static unsigned UnitBytes(unsigned units) { return units * kUnitSize; }
    static unsigned IndexUnits(unsigned index) { return kTables.indexToUnits[index]; }
    static unsigned UnitsIndex(unsigned units) { return kTables.unitsToIndex[units - 1]; }

    // ---- The allocator.
    void InsertNode(void* node, unsigned index)
    {
        std::memcpy(node, &freeList_[index], sizeof(std::uint32_t));
        freeList_[index] = Ref(node);
    }
    void* RemoveNode(unsigned index)
    {
        unsigned char* node = memory_ + freeList_[index];
        std::memcpy(&freeList_[index], node, sizeof(std::uint32_t));
        return node;
    }
    void SplitBlock(void* block, unsigned oldIndex, unsigned newIndex);
    void GlueFreeBlocks();
    void* AllocUnitsRare(unsigned index);
    void* AllocUnits(unsigned index);
    Context* AllocContext();

    // ---- The model.
    void Restart();
    Context* CreateSuccessors();
    void RaiseInSuffix();
    bool AddSymbol(Context* c, unsigned ns, std::uint32_t s0, std::uint32_t successor);
    void UpdateModel();
    void Rescale();
    bool DropZeroStates(State* stats, State* last, unsigned& escapeFreq);
    See* MakeEscapeFreq(unsigned numMasked, std::uint32_t* escapeFreq);
    void NextContext();
    void Update1();
    void Update1First();
    void Update2();
    // Takes `s` as the state of the symbol decoded, updated by `update`.
    int Found(State* s, void (Model::*update)())
    {
        foundState_ = s;
        int symbol = s->symbol;
        (this->*update)();
        return symbol;
    }
    template <class RangeDecoder>
    int DecodeBinary(RangeDecoder& rc);
    template <class RangeDecoder>
    int DecodeMasked(RangeDecoder& rc);

    bool started_ = false;
    unsigned char* memory_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t alignOffset_ = 0;
    unsigned char* text_ = nullptr;
    unsigned char* unitsStart_ = nullptr;
    unsigned char* loUnit_ = nullptr;
    unsigned char* hiUnit_ = nullptr;
    std::uint32_t glueCount_ = 0;
    std::array<std::uint32_t, kIndexes> freeList_{};

    Context* minContext_ = nullptr;
    Context* maxContext_ = nullptr;
    State* foundState_ = nullptr;
    unsigned orderFall_ = 0;
    unsigned initEscape_ = 0;
    unsigned prevSuccess_ = 0;
    unsigned maxOrder_ = 0;
    unsigned hiBitsFlag_ = 0;
    std::int32_t runLength_ = 0;
    std::int32_t initRunLength_ = 0;

    See dummySee_{};
    See see_[25][16]{};
    std::uint16_t binSumm_[128][64]{};
    unsigned char masked_[256]{};  // 0 for a symbol already excluded, else 0xFF
};

// The updates after each symbol, here beside the decoding steps that
// call them, so that they are inlined there as one loop.

inline See* Model::MakeEscapeFreq(unsigned numMasked, std::uint32_t* escapeFreq)
{
    const Context* mc = minContext_;
    const unsigned numStats = mc->numStats;
    if (numStats == 256) {
        *escapeFreq = 1;
        return &dummySee_;
    }
    const unsigned nonMasked = numStats - numMasked;
    See* see = see_[kTables.statsToSeeIndex[nonMasked - 1]] +
               (nonMasked < static_cast<unsigned>(Ctx(mc->suffix)->numStats) - numStats) +
               2 * static_cast<unsigned>(mc->summFreq < 11 * numStats) +
               4 * static_cast<unsigned>(numMasked > nonMasked) + hiBitsFlag_;
    unsigned summ = see->summ;
    unsigned r = summ >> see->shift;
    see->summ = static_cast<std::uint16_t>(summ - r);
    *escapeFreq = r + (r == 0);
    return see;
}

inline void Model::NextContext()
{
    std::uint32_t successor = Successor(foundState_);
    if (orderFall_ == 0 && successor > Ref(text_))
        minContext_ = maxContext_ = Ctx(successor);
    else
        UpdateModel();
}

// After a symbol found in a context of several, not as its first state.
inline void Model::Update1()
{
    State* s = foundState_;
    unsigned freq = s->freq + 4u;
    minContext_->summFreq = static_cast<std::uint16_t>(minContext_->summFreq + 4);
    s->freq = static_cast<std::uint8_t>(freq);
    if (freq > s[-1].freq) {
        std::swap(s[0], s[-1]);
        foundState_ = --s;
        if (freq > kMaxFreq)
            Rescale();
    }
    NextContext();
}

// After a symbol found as the first state of its context.
inline void Model::Update1First()
{
    State* s = foundState_;
    Context* mc = minContext_;
    unsigned freq = s->freq;
    unsigned summFreq = mc->summFreq;
    prevSuccess_ = 2 * freq > summFreq;
    runLength_ += static_cast<std::int32_t>(prevSuccess_);
    mc->summFreq = static_cast<std::uint16_t>(summFreq + 4);
    freq += 4;
    s->freq = static_cast<std::uint8_t>(freq);
    if (freq > kMaxFreq)
        Rescale();
    NextContext();
}

// After a symbol found in a suffix, past escapes.
inline void Model::Update2()
{
    State* s = foundState_;
    unsigned freq = s->freq + 4u;
    runLength_ = initRunLength_;
    minContext_->summFreq = static_cast<std::uint16_t>(minContext_->summFreq + 4);
    s->freq = static_cast<std::uint8_t>(freq);
    if (freq > kMaxFreq)
        Rescale();
    UpdateModel();
}

// The one state of a binary context, or kEscaped.
template <class RangeDecoder>
inline int Model::DecodeBinary(RangeDecoder& rc)
{
    State* s = OneState(minContext_);
    std::uint16_t& probability =
        binSumm_[s->freq - 1u][prevSuccess_ + kTables.statsToBinIndex[Ctx(minContext_->suffix)->numStats - 1u] +
                               (hiBitsFlag_ = HiBits(foundState_->symbol)) + 2 * HiBits(s->symbol) +
                               ((runLength_ >> 26) & 0x20)];
    unsigned p = probability;
    unsigned mean = (p + (1u << (kPeriodBits - 2))) >> kPeriodBits;
    if (rc.DecodeBit(p)) {
        probability = static_cast<std::uint16_t>(p + (1u << kIntBits) - mean);
        foundState_ = s;
        prevSuccess_ = 1;
        ++runLength_;
        s->freq = static_cast<std::uint8_t>(s->freq + (s->freq < 128));
        int symbol = s->symbol;
        NextContext();
        return symbol;
    }
    probability = static_cast<std::uint16_t>(p - mean);
    initEscape_ = kExpEscape[probability >> 10];
    std::memset(masked_, 0xFF, sizeof masked_);
    masked_[s->symbol] = 0;
    prevSuccess_ = 0;
    return kEscaped;
}

// A symbol of the suffixes, masking those already excluded.
template <class RangeDecoder>
inline int Model::DecodeMasked(RangeDecoder& rc)
{
    for (;;) {
        Context* mc = minContext_;
        const unsigned numMasked = mc->numStats;
        do {
            ++orderFall_;
            if (mc->suffix == 0)
                return kEndMark;
            mc = Ctx(mc->suffix);
        } while (mc->numStats == numMasked);
        minContext_ = mc;

        State* candidates[256];
        unsigned count = 0;
        std::uint32_t hiCnt = 0;
        State* s = Stats(mc);
        for (unsigned i = 0; i < mc->numStats; ++i, ++s) {
            if (masked_[s->symbol] != 0) {
                hiCnt += s->freq;
                candidates[count++] = s;
            }
        }
        std::uint32_t freqSum;
        See* see = MakeEscapeFreq(numMasked, &freqSum);
        freqSum += hiCnt;
        std::uint32_t threshold = rc.Threshold(freqSum);
        if (threshold < hiCnt) {
            std::uint32_t high = 0;
            State** found = candidates;
            while ((high += (*found)->freq) <= threshold)
                ++found;
            s = *found;
            rc.Decode(high - s->freq, s->freq);
            if (see->shift < kPeriodBits && --see->count == 0) {
                see->summ = static_cast<std::uint16_t>(see->summ << 1);
                see->count = static_cast<std::uint8_t>(3u << see->shift++);
            }
            return Found(s, &Model::Update2);
        }
        if (threshold >= freqSum)
            return kDamaged;
        rc.Decode(hiCnt, freqSum - hiCnt);
        see->summ = static_cast<std::uint16_t>(see->summ + freqSum);
        for (unsigned i = 0; i < count; ++i)
            masked_[candidates[i]->symbol] = 0;
    }
}

template <class RangeDecoder>
inline int Model::DecodeSymbol(RangeDecoder& rc)
{
    Context* mc = minContext_;
    if (mc->numStats == 1) {
        int symbol = DecodeBinary(rc);
        return symbol >= 0 ? symbol : DecodeMasked(rc);
    }
    State* s = Stats(mc);
    const std::uint32_t summFreq = mc->summFreq;
    const std::uint32_t threshold = rc.Threshold(summFreq);
    std::uint32_t hiCnt = s->freq;
    if (threshold < hiCnt) {
        rc.Decode(0, s->freq);
        return Found(s, &Model::Update1First);
    }
    prevSuccess_ = 0;
    for (unsigned i = mc->numStats - 1u; i > 0; --i) {
        if ((hiCnt += (++s)->freq) > threshold) {
            rc.Decode(hiCnt - s->freq, s->freq);
            return Found(s, &Model::Update1);
        }
    }
    if (threshold >= summFreq)
        return kDamaged;
    hiBitsFlag_ = HiBits(foundState_->symbol);
    rc.Decode(hiCnt, summFreq - hiCnt);
    std::memset(masked_, 0xFF, sizeof masked_);
    State* first = Stats(mc);
    for (unsigned i = 0; i < mc->numStats; ++i)
        masked_[first[i].symbol] = 0;
    return DecodeMasked(rc);
}

}  // namespace xad::ppmd
