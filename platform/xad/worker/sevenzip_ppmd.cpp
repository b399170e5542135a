// PPMd variant H as 7z stores it: Shkarin's PPMII model over 7-Zip's range
// coder. The model lives in one block of the size the archive states, as
// its encoder's did: contexts and symbol states in 12-byte units, linked
// by offsets into the block, and the text they were made of below them.
// Encoder and decoder must grow and restart the model at the same symbols,
// so its allocator and every update follow the encoder step for step.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "xad/xadmaster.h"
#include "xad/detail/sevenzip_byte_input.h"
#include "xad/detail/sevenzip_coders.h"

namespace xad::sevenzip {
namespace {

constexpr unsigned kMinOrder = 2;
constexpr unsigned kMaxOrder = 64;
constexpr std::uint32_t kMinMemory = 1u << 11;
// More model than this is refused: 7-Zip's own presets stay below it, and
// a hostile header must not take the worker's memory.
constexpr std::uint32_t kMaxMemory = 1u << 30;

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

const Tables kTables;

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
    bool Bit0(std::uint32_t size0)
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

class Model {
public:
    static constexpr int kEndMark = -1;
    static constexpr int kDamaged = -2;
    static constexpr int kEscaped = -3;

    ~Model() { std::free(memory_); }

    bool Allocate(std::uint32_t size)
    {
        // The end of the block, where contexts begin, on a 4-byte boundary.
        alignOffset_ = (4 - size) & 3;
        memory_ = static_cast<unsigned char*>(std::malloc(alignOffset_ + size));
        size_ = size;
        return memory_ != nullptr;
    }

    void Start(unsigned maxOrder)
    {
        maxOrder_ = maxOrder;
        Restart();
    }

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
    int DecodeBinary(RangeDecoder& rc);
    int DecodeMasked(RangeDecoder& rc);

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

// ---- The allocator -------------------------------------------------------

void Model::SplitBlock(void* block, unsigned oldIndex, unsigned newIndex)
{
    unsigned units = IndexUnits(oldIndex) - IndexUnits(newIndex);
    unsigned char* rest = static_cast<unsigned char*>(block) + UnitBytes(IndexUnits(newIndex));
    unsigned i = UnitsIndex(units);
    if (IndexUnits(i) != units) {
        unsigned k = IndexUnits(--i);
        InsertNode(rest + UnitBytes(k), units - k - 1);
    }
    InsertNode(rest, i);
}

// Joins neighbouring free blocks and files them again by size.
void Model::GlueFreeBlocks()
{
    glueCount_ = 255;
    // A guard where the free space between the two ends begins.
    if (loUnit_ != hiUnit_)
        reinterpret_cast<Node*>(loUnit_)->stamp = 1;

    // One list of every free block, the lists' order kept.
    std::uint32_t head = 0;
    for (unsigned i = 0; i < kIndexes; ++i) {
        auto units = static_cast<std::uint16_t>(IndexUnits(i));
        std::uint32_t next = freeList_[i];
        freeList_[i] = 0;
        while (next != 0) {
            Node* node = reinterpret_cast<Node*>(memory_ + next);
            std::uint32_t self = next;
            std::memcpy(&next, node, sizeof next);
            node->stamp = 0;
            node->units = units;
            node->next = head;
            head = self;
        }
    }

    // Each block takes in the free blocks right after it.
    std::uint32_t* link = &head;
    for (std::uint32_t n = head; n != 0;) {
        Node* node = reinterpret_cast<Node*>(memory_ + n);
        std::uint32_t units = node->units;
        n = node->next;
        if (units == 0) {
            *link = n;
            continue;
        }
        link = &node->next;
        for (;;) {
            Node* after = node + units;
            units += after->units;
            if (after->stamp != 0 || units >= 0x10000)
                break;
            node->units = static_cast<std::uint16_t>(units);
            after->units = 0;
        }
    }

    for (std::uint32_t n = head; n != 0;) {
        Node* node = reinterpret_cast<Node*>(memory_ + n);
        unsigned units = node->units;
        n = node->next;
        if (units == 0)
            continue;
        for (; units > 128; units -= 128, node += 128)
            InsertNode(node, kIndexes - 1);
        unsigned i = UnitsIndex(units);
        if (IndexUnits(i) != units) {
            unsigned k = IndexUnits(--i);
            InsertNode(node + k, units - k - 1);
        }
        InsertNode(node, i);
    }
}

void* Model::AllocUnitsRare(unsigned index)
{
    if (glueCount_ == 0) {
        GlueFreeBlocks();
        if (freeList_[index] != 0)
            return RemoveNode(index);
    }
    unsigned i = index;
    do {
        if (++i == kIndexes) {
            // The units grow down into the text's space.
            std::uint32_t bytes = UnitBytes(IndexUnits(index));
            --glueCount_;
            if (static_cast<std::uint32_t>(unitsStart_ - text_) > bytes) {
                unitsStart_ -= bytes;
                return unitsStart_;
            }
            return nullptr;
        }
    } while (freeList_[i] == 0);
    void* block = RemoveNode(i);
    SplitBlock(block, i, index);
    return block;
}

void* Model::AllocUnits(unsigned index)
{
    if (freeList_[index] != 0)
        return RemoveNode(index);
    std::uint32_t bytes = UnitBytes(IndexUnits(index));
    if (static_cast<std::uint32_t>(hiUnit_ - loUnit_) >= bytes) {
        void* block = loUnit_;
        loUnit_ += bytes;
        return block;
    }
    return AllocUnitsRare(index);
}

Context* Model::AllocContext()
{
    if (hiUnit_ != loUnit_) {
        hiUnit_ -= kUnitSize;
        return reinterpret_cast<Context*>(hiUnit_);
    }
    if (freeList_[0] != 0)
        return static_cast<Context*>(RemoveNode(0));
    return static_cast<Context*>(AllocUnitsRare(0));
}

// ---- The model -------------------------------------------------------------

// The model as it starts, and as it starts again once its block is full:
// the order-0 context of all 256 symbols.
void Model::Restart()
{
    freeList_.fill(0);
    text_ = memory_ + alignOffset_;
    hiUnit_ = text_ + size_;
    loUnit_ = unitsStart_ = hiUnit_ - size_ / 8 / kUnitSize * 7 * kUnitSize;
    glueCount_ = 0;

    orderFall_ = maxOrder_;
    runLength_ = initRunLength_ = -static_cast<std::int32_t>(std::min(maxOrder_, 12u)) - 1;
    prevSuccess_ = 0;

    hiUnit_ -= kUnitSize;
    auto* root = reinterpret_cast<Context*>(hiUnit_);
    auto* s = reinterpret_cast<State*>(loUnit_);
    loUnit_ += UnitBytes(256 / 2);
    minContext_ = maxContext_ = root;
    foundState_ = s;
    root->numStats = 256;
    root->summFreq = 256 + 1;
    root->stats = Ref(s);
    root->suffix = 0;
    for (unsigned i = 0; i < 256; ++i)
        s[i] = State{static_cast<std::uint8_t>(i), 1, 0, 0};

    for (unsigned i = 0; i < 128; ++i) {
        for (unsigned k = 0; k < 8; ++k) {
            auto value = static_cast<std::uint16_t>(kBinScale - kInitBinEscape[k] / (i + 2));
            for (unsigned m = 0; m < 64; m += 8)
                binSumm_[i][k + m] = value;
        }
    }
    for (unsigned i = 0; i < 25; ++i) {
        for (See& see : see_[i])
            see = See{static_cast<std::uint16_t>((5 * i + 10) << (kPeriodBits - 4)), kPeriodBits - 4, 4};
    }
    dummySee_ = See{0, kPeriodBits, 64};
}

// Makes real contexts of the found state's successor, which is still a
// place in the text, and of the same successors in the suffixes that share
// it; the new context of highest order, or nullptr when the block is full.
Context* Model::CreateSuccessors()
{
    Context* c = minContext_;
    const std::uint32_t upBranch = Successor(foundState_);
    const unsigned char symbol = foundState_->symbol;
    State* pending[kMaxOrder];
    unsigned numPending = 0;
    if (orderFall_ != 0)
        pending[numPending++] = foundState_;
    while (c->suffix != 0) {
        c = Ctx(c->suffix);
        State* s;
        if (c->numStats != 1) {
            for (s = Stats(c); s->symbol != symbol; ++s) {
            }
        } else {
            s = OneState(c);
        }
        std::uint32_t successor = Successor(s);
        if (successor != upBranch) {
            c = Ctx(successor);
            if (numPending == 0)
                return c;
            break;
        }
        if (numPending == kMaxOrder)
            return nullptr;  // deeper than any order: the model is broken, start again
        pending[numPending++] = s;
    }
    if (numPending == 0)
        return c;

    // Each new context has one state: the symbol the text continues with.
    const unsigned char newSymbol = memory_[upBranch];
    const std::uint32_t newSuccessor = upBranch + 1;
    unsigned newFreq;
    if (c->numStats == 1) {
        newFreq = OneState(c)->freq;
    } else {
        State* s = Stats(c);
        while (s->symbol != newSymbol)
            ++s;
        std::uint32_t cf = s->freq - 1u;
        std::uint32_t s0 = c->summFreq - c->numStats - cf;
        newFreq = 1 + ((2 * cf <= s0) ? (5 * cf > s0) : (2 * cf + s0 - 1) / (2 * s0) + 1);
    }
    do {
        Context* c1 = AllocContext();
        if (c1 == nullptr)
            return nullptr;
        c1->numStats = 1;
        State* one = OneState(c1);
        one->symbol = newSymbol;
        one->freq = static_cast<std::uint8_t>(newFreq);
        SetSuccessor(one, newSuccessor);
        c1->suffix = Ref(c);
        SetSuccessor(pending[--numPending], Ref(c1));
        c = c1;
    } while (numPending != 0);
    return c;
}

// The found symbol gains in the suffix of the context it was found in.
void Model::RaiseInSuffix()
{
    const unsigned char symbol = foundState_->symbol;
    Context* c = Ctx(minContext_->suffix);
    if (c->numStats == 1) {
        State* s = OneState(c);
        if (s->freq < 32)
            ++s->freq;
        return;
    }
    State* s = Stats(c);
    if (s->symbol != symbol) {
        do
            ++s;
        while (s->symbol != symbol);
        if (s[0].freq >= s[-1].freq) {
            std::swap(s[0], s[-1]);
            --s;
        }
    }
    if (s->freq < kMaxFreq - 9) {
        s->freq = static_cast<std::uint8_t>(s->freq + 2);
        c->summFreq = static_cast<std::uint16_t>(c->summFreq + 2);
    }
}

// Gives context `c` a state of the found symbol, followed by `successor`;
// `ns` and `s0` are the state count and escape weight of the context the
// symbol was found in. False when the block is full.
bool Model::AddSymbol(Context* c, unsigned ns, std::uint32_t s0, std::uint32_t successor)
{
    const unsigned ns1 = c->numStats;
    std::uint32_t sum;
    if (ns1 != 1) {
        if ((ns1 & 1) == 0) {
            // The states fill their block: one unit more.
            const unsigned oldUnits = ns1 >> 1;
            const unsigned i = UnitsIndex(oldUnits);
            if (i != UnitsIndex(oldUnits + 1)) {
                void* block = AllocUnits(i + 1);
                if (block == nullptr)
                    return false;
                State* old = Stats(c);
                std::memcpy(block, old, UnitBytes(oldUnits));
                InsertNode(old, i);
                c->stats = Ref(block);
            }
        }
        sum = c->summFreq;
        sum += (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sum <= 8 * ns1));
    } else {
        // A binary context becomes one of two states.
        auto* s = static_cast<State*>(AllocUnits(0));
        if (s == nullptr)
            return false;
        *s = *OneState(c);
        c->stats = Ref(s);
        unsigned freq = s->freq;
        freq = freq < kMaxFreq / 4 - 1 ? freq << 1 : kMaxFreq - 4;
        s->freq = static_cast<std::uint8_t>(freq);
        sum = freq + initEscape_ + (ns > 3);
    }
    State* s = Stats(c) + ns1;
    std::uint32_t cf = 2 * (sum + 6) * foundState_->freq;
    const std::uint32_t sf = s0 + sum;
    s->symbol = foundState_->symbol;
    c->numStats = static_cast<std::uint16_t>(ns1 + 1);
    SetSuccessor(s, successor);
    if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        sum += 3;
    } else {
        cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        sum += cf;
    }
    c->summFreq = static_cast<std::uint16_t>(sum);
    s->freq = static_cast<std::uint8_t>(cf);
    return true;
}

// After each symbol not found first in a context of the highest order:
// the contexts it ends grow by it, and the next context is chosen.
void Model::UpdateModel()
{
    if (foundState_->freq < kMaxFreq / 4 && minContext_->suffix != 0)
        RaiseInSuffix();

    if (orderFall_ == 0) {
        minContext_ = maxContext_ = CreateSuccessors();
        if (minContext_ == nullptr) {
            Restart();
            return;
        }
        SetSuccessor(foundState_, Ref(minContext_));
        return;
    }

    *text_++ = foundState_->symbol;
    if (text_ >= unitsStart_) {
        Restart();
        return;
    }
    std::uint32_t maxSuccessor = Ref(text_);
    std::uint32_t minSuccessor = Successor(foundState_);
    if (minSuccessor != 0) {
        if (minSuccessor <= maxSuccessor) {
            // Still a place in the text: make it a context.
            Context* cs = CreateSuccessors();
            if (cs == nullptr) {
                Restart();
                return;
            }
            minSuccessor = Ref(cs);
        }
        if (--orderFall_ == 0) {
            maxSuccessor = minSuccessor;
            text_ -= maxContext_ != minContext_;
        }
    } else {
        SetSuccessor(foundState_, maxSuccessor);
        minSuccessor = Ref(minContext_);
    }

    Context* const mc = minContext_;
    Context* c = maxContext_;
    maxContext_ = minContext_ = Ctx(minSuccessor);
    // The symbol joins every context from the longest down to the one it
    // was found in.
    const unsigned ns = mc->numStats;
    const std::uint32_t s0 = mc->summFreq - ns - (foundState_->freq - 1u);
    for (; c != mc; c = Ctx(c->suffix)) {
        if (!AddSymbol(c, ns, s0, maxSuccessor)) {
            Restart();
            return;
        }
    }
}

// Takes the states of frequency 0 at the end of the context's, `last` its
// last, out of it, their block shrunk; false when one state is left and
// the context became binary.
bool Model::DropZeroStates(State* stats, State* last, unsigned& escapeFreq)
{
    unsigned removed = 0;
    do
        ++removed;
    while ((--last)->freq == 0);
    escapeFreq += removed;
    Context* mc = minContext_;
    const unsigned numStats = mc->numStats;
    const unsigned kept = numStats - removed;
    mc->numStats = static_cast<std::uint16_t>(kept);
    const unsigned oldUnits = (numStats + 1) >> 1;
    if (kept == 1) {
        unsigned freq = stats->freq;
        do {
            escapeFreq >>= 1;
            freq = (freq + 1) >> 1;
        } while (escapeFreq > 1);
        State* one = OneState(mc);
        *one = *stats;
        one->freq = static_cast<std::uint8_t>(freq);
        foundState_ = one;
        InsertNode(stats, UnitsIndex(oldUnits));
        return false;
    }
    const unsigned i0 = UnitsIndex(oldUnits);
    const unsigned i1 = UnitsIndex((kept + 1) >> 1);
    if (i0 != i1) {
        if (freeList_[i1] != 0) {
            void* block = RemoveNode(i1);
            mc->stats = Ref(block);
            std::memcpy(block, stats, UnitBytes((kept + 1) >> 1));
            InsertNode(stats, i0);
        } else {
            SplitBlock(stats, i0, i1);
        }
    }
    return true;
}

// Halves the frequencies of the current context, keeping its states in
// order of frequency; in a context of the highest order, states that fall
// to 0 leave it.
void Model::Rescale()
{
    State* const stats = Stats(minContext_);
    State* s = foundState_;
    if (s != stats) {
        State found = *s;
        do
            s[0] = s[-1];
        while (--s != stats);
        *s = found;
    }
    unsigned sumFreq = s->freq;
    unsigned escapeFreq = minContext_->summFreq - sumFreq;
    const unsigned adder = orderFall_ != 0;
    sumFreq = (sumFreq + 4 + adder) >> 1;
    s->freq = static_cast<std::uint8_t>(sumFreq);
    for (unsigned i = minContext_->numStats - 1u; i > 0; --i) {
        unsigned freq = (++s)->freq;
        escapeFreq -= freq;
        freq = (freq + adder) >> 1;
        sumFreq += freq;
        s->freq = static_cast<std::uint8_t>(freq);
        if (freq > s[-1].freq) {
            State moved = *s;
            State* to = s;
            do
                to[0] = to[-1];
            while (--to != stats && freq > to[-1].freq);
            *to = moved;
        }
    }

    if (s->freq == 0 && !DropZeroStates(stats, s, escapeFreq))
        return;
    minContext_->summFreq = static_cast<std::uint16_t>(sumFreq + escapeFreq - (escapeFreq >> 1));
    foundState_ = Stats(minContext_);
}

See* Model::MakeEscapeFreq(unsigned numMasked, std::uint32_t* escapeFreq)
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

void Model::NextContext()
{
    std::uint32_t successor = Successor(foundState_);
    if (orderFall_ == 0 && successor > Ref(text_))
        minContext_ = maxContext_ = Ctx(successor);
    else
        UpdateModel();
}

// After a symbol found in a context of several, not as its first state.
void Model::Update1()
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
void Model::Update1First()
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
void Model::Update2()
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
int Model::DecodeBinary(RangeDecoder& rc)
{
    State* s = OneState(minContext_);
    std::uint16_t& probability =
        binSumm_[s->freq - 1u][prevSuccess_ + kTables.statsToBinIndex[Ctx(minContext_->suffix)->numStats - 1u] +
                               (hiBitsFlag_ = HiBits(foundState_->symbol)) + 2 * HiBits(s->symbol) +
                               ((runLength_ >> 26) & 0x20)];
    unsigned p = probability;
    unsigned mean = (p + (1u << (kPeriodBits - 2))) >> kPeriodBits;
    if (rc.Bit0(p)) {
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
int Model::DecodeMasked(RangeDecoder& rc)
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

// The next symbol; kEndMark for the escape past order 0, kDamaged for a
// code no symbol has.
int Model::DecodeSymbol(RangeDecoder& rc)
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
    Model model_;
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
    if (order < kMinOrder || order > kMaxOrder || memory < kMinMemory) {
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
