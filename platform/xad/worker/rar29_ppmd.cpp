#include "xad/detail/rar29_ppmd.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "xad/xadmaster.h"

namespace xad::rar29 {
namespace {

constexpr std::uint32_t kUnit = 12;
constexpr unsigned kIndexes = 38;
constexpr unsigned kMaxOrder = 64;
constexpr unsigned kIntBits = 7, kPeriodBits = 7, kTotBits = kIntBits + kPeriodBits;
constexpr unsigned kInterval = 1u << kIntBits, kBinScale = 1u << kTotBits;
constexpr unsigned kMaxFreq = 124;
constexpr std::uint32_t kTop = 1u << 24, kBot = 1u << 15;
// Offsets below this are no pointer: 0 is null.
constexpr std::uint32_t kBase = kUnit;
constexpr std::uint32_t kSlack = 2048;

constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

struct See2 {
    std::uint16_t summ = 0;
    std::uint8_t shift = 0;
    std::uint8_t count = 0;
    void Init(unsigned value)
    {
        shift = kPeriodBits - 4;
        summ = static_cast<std::uint16_t>(value << shift);
        count = 4;
    }
    unsigned Mean()
    {
        const unsigned r = static_cast<std::uint16_t>(summ) >> shift;
        summ = static_cast<std::uint16_t>(summ - r);
        return r + (r == 0);
    }
    void Update()
    {
        if (shift < kPeriodBits && --count == 0) {
            summ = static_cast<std::uint16_t>(summ + summ);
            count = static_cast<std::uint8_t>(3 << shift++);
        }
    }
};

// A state as the model keeps it, copied out of the heap.
struct State {
    std::uint8_t symbol = 0, freq = 0;
    std::uint32_t successor = 0;
};

}  // namespace

struct Ppmd::Model {
    // The heap and its allocator.
    unsigned char* heap = nullptr;
    std::uint32_t size = 0;  // bytes of units and text
    std::uint32_t heapEnd = 0, text = 0, unitsStart = 0, fakeUnitsStart = 0, loUnit = 0, hiUnit = 0;
    std::array<std::uint32_t, kIndexes> freeList{};
    std::array<std::uint8_t, kIndexes> indx2Units{};
    std::array<std::uint8_t, 128> units2Indx{};
    unsigned glueCount = 0;

    // The model.
    std::uint32_t minContext = 0, maxContext = 0, foundState = 0;
    int orderFall = 0, initEsc = 0, prevSuccess = 0, maxOrder = 0, hiBitsFlag = 0, runLength = 0, initRl = 0;
    std::uint8_t escCount = 0;  // wraps: 0 clears the masks
    unsigned numMasked = 0;
    std::array<std::uint8_t, 256> charMask{}, ns2Indx{}, ns2BsIndx{}, hb2Flag{};
    See2 see2[25][16];
    See2 dummySee2;
    std::uint16_t binSumm[128][64]{};

    // The range coder.
    std::uint32_t low = 0, code = 0, range = 0;
    std::uint32_t lowCount = 0, highCount = 0, scale = 0;

    ~Model() { std::free(heap); }

    // Heap access.
    std::uint16_t U16(std::uint32_t at) const
    {
        std::uint16_t v;
        std::memcpy(&v, heap + at, 2);
        return v;
    }
    void SetU16(std::uint32_t at, unsigned v)
    {
        const auto w = static_cast<std::uint16_t>(v);
        std::memcpy(heap + at, &w, 2);
    }
    std::uint32_t U32(std::uint32_t at) const
    {
        std::uint32_t v;
        std::memcpy(&v, heap + at, 4);
        return v;
    }
    void SetU32(std::uint32_t at, std::uint32_t v) { std::memcpy(heap + at, &v, 4); }

    // Contexts: NumStats, SummFreq, Stats, Suffix; with one state, the
    // state lies where SummFreq and Stats are.
    unsigned NumStats(std::uint32_t c) const { return U16(c); }
    void SetNumStats(std::uint32_t c, unsigned n) { SetU16(c, n); }
    unsigned SummFreq(std::uint32_t c) const { return U16(c + 2); }
    void SetSummFreq(std::uint32_t c, unsigned n) { SetU16(c + 2, n); }
    std::uint32_t Stats(std::uint32_t c) const { return U32(c + 4); }
    void SetStats(std::uint32_t c, std::uint32_t s) { SetU32(c + 4, s); }
    std::uint32_t Suffix(std::uint32_t c) const { return U32(c + 8); }
    void SetSuffix(std::uint32_t c, std::uint32_t s) { SetU32(c + 8, s); }
    static std::uint32_t OneState(std::uint32_t c) { return c + 2; }

    // States: Symbol, Freq, Successor, 6 bytes.
    unsigned Symbol(std::uint32_t s) const { return heap[s]; }
    unsigned Freq(std::uint32_t s) const { return heap[s + 1]; }
    void SetFreq(std::uint32_t s, unsigned f) { heap[s + 1] = static_cast<unsigned char>(f); }
    std::uint32_t Successor(std::uint32_t s) const { return U32(s + 2); }
    void SetSuccessor(std::uint32_t s, std::uint32_t v) { SetU32(s + 2, v); }
    State Get(std::uint32_t s) const { return {heap[s], heap[s + 1], U32(s + 2)}; }
    void Put(std::uint32_t s, const State& v)
    {
        heap[s] = v.symbol;
        heap[s + 1] = v.freq;
        SetU32(s + 2, v.successor);
    }
    void Swap(std::uint32_t a, std::uint32_t b)
    {
        unsigned char t[6];
        std::memcpy(t, heap + a, 6);
        std::memmove(heap + a, heap + b, 6);
        std::memcpy(heap + b, t, 6);
    }

    // The allocator.
    std::uint32_t U2B(unsigned units) const { return kUnit * units; }
    void InsertNode(std::uint32_t p, unsigned index)
    {
        SetU32(p, freeList[index]);
        freeList[index] = p;
    }
    std::uint32_t RemoveNode(unsigned index)
    {
        const std::uint32_t p = freeList[index];
        freeList[index] = U32(p);
        return p;
    }
    void SplitBlock(std::uint32_t p, unsigned oldIndex, unsigned newIndex);
    void GlueFreeBlocks();
    std::uint32_t AllocUnitsRare(unsigned index);
    std::uint32_t AllocUnits(unsigned units);
    std::uint32_t AllocContext();
    std::uint32_t ExpandUnits(std::uint32_t p, unsigned oldUnits);
    std::uint32_t ShrinkUnits(std::uint32_t p, unsigned oldUnits, unsigned newUnits);
    void FreeUnits(std::uint32_t p, unsigned units) { InsertNode(p, units2Indx[units - 1]); }
    bool StartAllocator(std::uint32_t megabytes);
    void InitAllocator();

    // The model's steps.
    void RestartModel();
    void StartModel(int order);
    void Rescale(std::uint32_t c);
    std::uint32_t CreateSuccessors(bool skip, std::uint32_t p1);
    void UpdateModel();
    void DecodeBinSymbol(std::uint32_t c);
    bool DecodeSymbol1(std::uint32_t c);
    bool DecodeSymbol2(std::uint32_t c);
    void Update1(std::uint32_t c, std::uint32_t p);
    void Update2(std::uint32_t c, std::uint32_t p);
    void ClearMask()
    {
        escCount = 1;
        charMask.fill(0);
    }
    bool InHeap(std::uint32_t at) const { return at > text && at <= heapEnd; }

    // The range coder.
    void InitCoder(ByteInput& in)
    {
        low = code = 0;
        range = 0xFFFFFFFFu;
        for (int i = 0; i < 4; ++i)
            code = (code << 8) | in.NextByte();
    }
    // A damaged model can ask for a scale beyond the range: then no count
    // fits, and the caller's check of it fails.
    unsigned CurrentCount()
    {
        range /= scale;
        return range ? (code - low) / range : ~0u;
    }
    unsigned CurrentShiftCount(unsigned shift)
    {
        range >>= shift;
        return (code - low) / range;
    }
    void Decode()
    {
        low += range * lowCount;
        range *= highCount - lowCount;
    }
    // False when a damaged stream leaves no range, which no shifting mends.
    bool Normalize(ByteInput& in)
    {
        for (;;) {
            if ((low ^ (low + range)) >= kTop) {
                if (range >= kBot)
                    return true;
                range = (0u - low) & (kBot - 1);
            }
            if (range == 0)
                return false;
            code = (code << 8) | in.NextByte();
            range <<= 8;
            low <<= 8;
        }
    }
};

void Ppmd::Model::SplitBlock(std::uint32_t p, unsigned oldIndex, unsigned newIndex)
{
    unsigned diff = indx2Units[oldIndex] - indx2Units[newIndex];
    p += U2B(indx2Units[newIndex]);
    unsigned i = units2Indx[diff - 1];
    if (indx2Units[i] != diff) {
        InsertNode(p, --i);
        p += U2B(indx2Units[i]);
        diff -= indx2Units[i];
    }
    InsertNode(p, units2Indx[diff - 1]);
}

// Free blocks merged with the free blocks after them, and filed again by
// size. A block is marked free by a stamp of 0xFFFF; its units count, and
// links to the blocks before and after it in the list, follow.
void Ppmd::Model::GlueFreeBlocks()
{
    const std::uint32_t head = heapEnd + kUnit;  // a list head beyond the units
    auto next = [this](std::uint32_t b) { return U32(b + 4); };
    auto prev = [this](std::uint32_t b) { return U32(b + 8); };
    auto setNext = [this](std::uint32_t b, std::uint32_t v) { SetU32(b + 4, v); };
    auto setPrev = [this](std::uint32_t b, std::uint32_t v) { SetU32(b + 8, v); };
    auto remove = [&](std::uint32_t b) {
        setNext(prev(b), next(b));
        setPrev(next(b), prev(b));
    };
    if (loUnit != hiUnit)
        heap[loUnit] = heap[loUnit + 1] = 0;
    setNext(head, head);
    setPrev(head, head);
    for (unsigned i = 0; i < kIndexes; ++i) {
        while (freeList[i] != 0) {
            const std::uint32_t p = RemoveNode(i);
            // Inserted after the head.
            setNext(p, next(head));
            setPrev(p, head);
            setPrev(next(head), p);
            setNext(head, p);
            SetU16(p, 0xFFFF);
            SetU16(p + 2, indx2Units[i]);
        }
    }
    for (std::uint32_t p = next(head); p != head; p = next(p)) {
        for (;;) {
            const std::uint32_t p1 = p + U2B(U16(p + 2));
            if (p1 > heapEnd || U16(p1) != 0xFFFF || U16(p + 2) + U16(p1 + 2) >= 0x10000)
                break;
            remove(p1);
            SetU16(p + 2, U16(p + 2) + U16(p1 + 2));
        }
    }
    std::uint32_t p;
    while ((p = next(head)) != head) {
        remove(p);
        unsigned units = U16(p + 2);
        for (; units > 128; units -= 128, p += U2B(128))
            InsertNode(p, kIndexes - 1);
        unsigned i = units2Indx[units - 1];
        if (indx2Units[i] != units) {
            const unsigned k = units - indx2Units[--i];
            InsertNode(p + U2B(units - k), k - 1);
        }
        InsertNode(p, i);
    }
}

std::uint32_t Ppmd::Model::AllocUnitsRare(unsigned index)
{
    if (glueCount == 0) {
        glueCount = 255;
        GlueFreeBlocks();
        if (freeList[index] != 0)
            return RemoveNode(index);
    }
    unsigned i = index;
    do {
        if (++i == kIndexes) {
            --glueCount;
            const std::uint32_t bytes = U2B(indx2Units[index]);
            if (fakeUnitsStart - text > bytes) {
                fakeUnitsStart -= bytes;
                unitsStart -= bytes;
                return unitsStart;
            }
            return 0;
        }
    } while (freeList[i] == 0);
    const std::uint32_t p = RemoveNode(i);
    SplitBlock(p, i, index);
    return p;
}

std::uint32_t Ppmd::Model::AllocUnits(unsigned units)
{
    const unsigned index = units2Indx[units - 1];
    if (freeList[index] != 0)
        return RemoveNode(index);
    const std::uint32_t p = loUnit;
    loUnit += U2B(indx2Units[index]);
    if (loUnit <= hiUnit)
        return p;
    loUnit -= U2B(indx2Units[index]);
    return AllocUnitsRare(index);
}

std::uint32_t Ppmd::Model::AllocContext()
{
    if (hiUnit != loUnit)
        return hiUnit -= kUnit;
    if (freeList[0] != 0)
        return RemoveNode(0);
    return AllocUnitsRare(0);
}

std::uint32_t Ppmd::Model::ExpandUnits(std::uint32_t old, unsigned oldUnits)
{
    const unsigned i0 = units2Indx[oldUnits - 1], i1 = units2Indx[oldUnits];
    if (i0 == i1)
        return old;
    const std::uint32_t p = AllocUnits(oldUnits + 1);
    if (p != 0) {
        std::memmove(heap + p, heap + old, U2B(oldUnits));
        InsertNode(old, i0);
    }
    return p;
}

std::uint32_t Ppmd::Model::ShrinkUnits(std::uint32_t old, unsigned oldUnits, unsigned newUnits)
{
    const unsigned i0 = units2Indx[oldUnits - 1], i1 = units2Indx[newUnits - 1];
    if (i0 == i1)
        return old;
    if (freeList[i1] != 0) {
        const std::uint32_t p = RemoveNode(i1);
        std::memmove(heap + p, heap + old, U2B(newUnits));
        InsertNode(old, i0);
        return p;
    }
    SplitBlock(old, i0, i1);
    return old;
}

bool Ppmd::Model::StartAllocator(std::uint32_t megabytes)
{
    const std::uint32_t want = megabytes << 20;
    if (heap && size == want)
        return true;
    std::free(heap);
    // Pages are given as they are touched: a large model costs what it uses.
    heap = static_cast<unsigned char*>(std::calloc(std::size_t{kBase} + want + kUnit + kSlack, 1));
    size = heap ? want : 0;
    return heap != nullptr;
}

void Ppmd::Model::InitAllocator()
{
    freeList.fill(0);
    text = kBase;
    const std::uint32_t size2 = kUnit * (size / 8 / kUnit * 7);
    const std::uint32_t size1 = size - size2;
    unitsStart = loUnit = fakeUnitsStart = kBase + size1;
    hiUnit = loUnit + size2;
    heapEnd = kBase + size;
    unsigned i = 0, k = 1;
    for (; i < 4; ++i, k += 1)
        indx2Units[i] = static_cast<std::uint8_t>(k);
    for (++k; i < 8; ++i, k += 2)
        indx2Units[i] = static_cast<std::uint8_t>(k);
    for (++k; i < 12; ++i, k += 3)
        indx2Units[i] = static_cast<std::uint8_t>(k);
    for (++k; i < kIndexes; ++i, k += 4)
        indx2Units[i] = static_cast<std::uint8_t>(k);
    glueCount = 0;
    for (i = 0, k = 0; k < 128; ++k) {
        i += indx2Units[i] < k + 1;
        units2Indx[k] = static_cast<std::uint8_t>(i);
    }
}

void Ppmd::Model::RestartModel()
{
    charMask.fill(0);
    InitAllocator();
    initRl = -(maxOrder < 12 ? maxOrder : 12) - 1;
    minContext = maxContext = AllocContext();
    SetSuffix(minContext, 0);
    orderFall = maxOrder;
    SetNumStats(minContext, 256);
    SetSummFreq(minContext, 257);
    const std::uint32_t stats = AllocUnits(256 / 2);
    foundState = stats;
    SetStats(minContext, stats);
    for (unsigned i = 0; i < 256; ++i)
        Put(stats + 6 * i, {static_cast<std::uint8_t>(i), 1, 0});
    runLength = initRl;
    prevSuccess = 0;
    for (unsigned i = 0; i < 128; ++i)
        for (unsigned k = 0; k < 8; ++k)
            for (unsigned m = 0; m < 64; m += 8)
                binSumm[i][k + m] = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
    for (unsigned i = 0; i < 25; ++i)
        for (unsigned k = 0; k < 16; ++k)
            see2[i][k].Init(5 * i + 10);
}

void Ppmd::Model::StartModel(int order)
{
    escCount = 1;
    maxOrder = order;
    RestartModel();
    ns2BsIndx[0] = 0;
    ns2BsIndx[1] = 2;
    std::fill(ns2BsIndx.begin() + 2, ns2BsIndx.begin() + 11, 4);
    std::fill(ns2BsIndx.begin() + 11, ns2BsIndx.end(), 6);
    unsigned i = 0;
    for (; i < 3; ++i)
        ns2Indx[i] = static_cast<std::uint8_t>(i);
    for (unsigned m = i, k = 1, step = 1; i < 256; ++i) {
        ns2Indx[i] = static_cast<std::uint8_t>(m);
        if (--k == 0) {
            k = ++step;
            ++m;
        }
    }
    std::fill(hb2Flag.begin(), hb2Flag.begin() + 0x40, 0);
    std::fill(hb2Flag.begin() + 0x40, hb2Flag.end(), 0x08);
    dummySee2.shift = kPeriodBits;
}

void Ppmd::Model::Rescale(std::uint32_t c)
{
    const unsigned oldNs = NumStats(c);
    const std::uint32_t stats = Stats(c);
    for (std::uint32_t p = foundState; p != stats; p -= 6)
        Swap(p, p - 6);
    SetFreq(stats, Freq(stats) + 4);
    SetSummFreq(c, SummFreq(c) + 4);
    int escFreq = static_cast<int>(SummFreq(c)) - static_cast<int>(Freq(stats));
    const int adder = orderFall != 0;
    std::uint32_t p = stats;
    SetFreq(p, (Freq(p) + adder) >> 1);
    unsigned summ = Freq(p);
    for (unsigned i = oldNs - 1; i > 0; --i) {
        p += 6;
        escFreq -= static_cast<int>(Freq(p));
        SetFreq(p, (Freq(p) + adder) >> 1);
        summ += Freq(p);
        if (Freq(p) > Freq(p - 6)) {
            const State moved = Get(p);
            std::uint32_t p1 = p;
            do {
                std::memmove(heap + p1, heap + p1 - 6, 6);
                p1 -= 6;
            } while (p1 != stats && moved.freq > Freq(p1 - 6));
            Put(p1, moved);
        }
    }
    SetSummFreq(c, summ);
    if (Freq(p) == 0) {
        unsigned zeros = 0;
        do {
            ++zeros;
            p -= 6;
        } while (Freq(p) == 0);
        escFreq += static_cast<int>(zeros);
        SetNumStats(c, NumStats(c) - zeros);
        if (NumStats(c) == 1) {
            State first = Get(stats);
            do {
                first.freq = static_cast<std::uint8_t>(first.freq - (first.freq >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            FreeUnits(stats, (oldNs + 1) >> 1);
            foundState = OneState(c);
            Put(foundState, first);
            return;
        }
    }
    escFreq -= escFreq >> 1;
    SetSummFreq(c, SummFreq(c) + static_cast<unsigned>(escFreq));
    const unsigned n0 = (oldNs + 1) >> 1, n1 = (NumStats(c) + 1) >> 1;
    if (n0 != n1)
        SetStats(c, ShrinkUnits(stats, n0, n1));
    foundState = Stats(c);
}

std::uint32_t Ppmd::Model::CreateSuccessors(bool skip, std::uint32_t p1)
{
    std::uint32_t pc = minContext;
    const std::uint32_t upBranch = Successor(foundState);
    std::array<std::uint32_t, kMaxOrder> ps{};
    unsigned n = 0;
    const unsigned symbol = Symbol(foundState);
    if (!skip) {
        ps[n++] = foundState;
        if (Suffix(pc) == 0)
            goto noLoop;
    }
    {
        std::uint32_t p = 0;
        bool entry = p1 != 0;
        if (entry) {
            p = p1;
            pc = Suffix(pc);
        }
        do {
            if (!entry) {
                pc = Suffix(pc);
                if (NumStats(pc) != 1) {
                    p = Stats(pc);
                    while (Symbol(p) != symbol)
                        p += 6;
                } else {
                    p = OneState(pc);
                }
            }
            entry = false;
            if (Successor(p) != upBranch) {
                pc = Successor(p);
                break;
            }
            if (n >= ps.size())
                return 0;
            ps[n++] = p;
        } while (Suffix(pc) != 0);
    }
noLoop:
    if (n == 0)
        return pc;
    State up;
    up.symbol = heap[upBranch];
    up.successor = upBranch + 1;
    if (NumStats(pc) != 1) {
        if (pc <= text)
            return 0;
        std::uint32_t p = Stats(pc);
        while (Symbol(p) != up.symbol)
            p += 6;
        const unsigned cf = Freq(p) - 1;
        const unsigned s0 = SummFreq(pc) - NumStats(pc) - cf;
        // s0 is never 0 where it divides, as the model keeps its sums; the
        // guard only keeps a fault from being a crash.
        up.freq = static_cast<std::uint8_t>(
            1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / std::max(2 * s0, 1u))));
    } else {
        up.freq = static_cast<std::uint8_t>(Freq(OneState(pc)));
    }
    do {
        const std::uint32_t child = AllocContext();
        if (child == 0)
            return 0;
        SetNumStats(child, 1);
        Put(OneState(child), up);
        SetSuffix(child, pc);
        SetSuccessor(ps[--n], child);
        pc = child;
    } while (n != 0);
    return pc;
}

void Ppmd::Model::UpdateModel()
{
    const State fs = Get(foundState);
    std::uint32_t p = 0;
    std::uint32_t pc = Suffix(minContext);
    if (fs.freq < kMaxFreq / 4 && pc != 0) {
        if (NumStats(pc) != 1) {
            p = Stats(pc);
            if (Symbol(p) != fs.symbol) {
                do
                    p += 6;
                while (Symbol(p) != fs.symbol);
                if (Freq(p) >= Freq(p - 6)) {
                    Swap(p, p - 6);
                    p -= 6;
                }
            }
            if (Freq(p) < kMaxFreq - 9) {
                SetFreq(p, Freq(p) + 2);
                SetSummFreq(pc, SummFreq(pc) + 2);
            }
        } else {
            p = OneState(pc);
            SetFreq(p, Freq(p) + (Freq(p) < 32));
        }
    }
    if (orderFall == 0) {
        minContext = maxContext = CreateSuccessors(true, p);
        SetSuccessor(foundState, minContext);
        if (minContext == 0)
            goto restart;
        return;
    }
    {
        heap[text++] = fs.symbol;
        std::uint32_t successor = text;
        if (text >= fakeUnitsStart)
            goto restart;
        std::uint32_t fsSuccessor = fs.successor;
        if (fsSuccessor != 0) {
            if (fsSuccessor <= text) {
                fsSuccessor = CreateSuccessors(false, p);
                if (fsSuccessor == 0)
                    goto restart;
            }
            if (--orderFall == 0) {
                successor = fsSuccessor;
                text -= (maxContext != minContext);
            }
        } else {
            SetSuccessor(foundState, successor);
            fsSuccessor = minContext;
        }
        const unsigned ns = NumStats(minContext);
        const unsigned s0 = SummFreq(minContext) - ns - (fs.freq - 1u);
        for (pc = maxContext; pc != minContext; pc = Suffix(pc)) {
            unsigned ns1 = NumStats(pc);
            if (ns1 != 1) {
                if ((ns1 & 1) == 0) {
                    const std::uint32_t stats = ExpandUnits(Stats(pc), ns1 >> 1);
                    if (stats == 0)
                        goto restart;
                    SetStats(pc, stats);
                }
                SetSummFreq(pc, SummFreq(pc) + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (SummFreq(pc) <= 8 * ns1)));
            } else {
                const std::uint32_t stats = AllocUnits(1);
                if (stats == 0)
                    goto restart;
                State one = Get(OneState(pc));
                one.freq = static_cast<std::uint8_t>(one.freq < kMaxFreq / 4 - 1 ? one.freq * 2 : kMaxFreq - 4);
                Put(stats, one);
                SetStats(pc, stats);
                SetSummFreq(pc, one.freq + initEsc + (ns > 3));
            }
            unsigned cf = 2 * fs.freq * (SummFreq(pc) + 6);
            const unsigned sf = s0 + SummFreq(pc);
            if (cf < 6 * sf) {
                cf = 1 + (cf > sf) + (cf >= 4 * sf);
                SetSummFreq(pc, SummFreq(pc) + 3);
            } else {
                cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
                SetSummFreq(pc, SummFreq(pc) + cf);
            }
            Put(Stats(pc) + 6 * ns1, {fs.symbol, static_cast<std::uint8_t>(cf), successor});
            SetNumStats(pc, ++ns1);
        }
        maxContext = minContext = fsSuccessor;
        return;
    }
restart:
    RestartModel();
    escCount = 0;
}

void Ppmd::Model::DecodeBinSymbol(std::uint32_t c)
{
    const std::uint32_t rs = OneState(c);
    hiBitsFlag = hb2Flag[Symbol(foundState)];
    std::uint16_t& bs = binSumm[Freq(rs) - 1][prevSuccess + ns2BsIndx[NumStats(Suffix(c)) - 1] + hiBitsFlag +
                                              2 * hb2Flag[Symbol(rs)] + ((runLength >> 26) & 0x20)];
    if (CurrentShiftCount(kTotBits) < bs) {
        foundState = rs;
        SetFreq(rs, Freq(rs) + (Freq(rs) < 128));
        lowCount = 0;
        highCount = bs;
        bs = static_cast<std::uint16_t>(bs + kInterval - ((bs + 32) >> 7));
        prevSuccess = 1;
        ++runLength;
    } else {
        lowCount = bs;
        bs = static_cast<std::uint16_t>(bs - ((bs + 32) >> 7));
        highCount = kBinScale;
        initEsc = kExpEscape[bs >> 10];
        numMasked = 1;
        charMask[Symbol(rs)] = static_cast<std::uint8_t>(escCount);
        prevSuccess = 0;
        foundState = 0;
    }
}

void Ppmd::Model::Update1(std::uint32_t c, std::uint32_t p)
{
    foundState = p;
    SetFreq(p, Freq(p) + 4);
    SetSummFreq(c, SummFreq(c) + 4);
    if (Freq(p) > Freq(p - 6)) {
        Swap(p, p - 6);
        foundState = p -= 6;
        if (Freq(p) > kMaxFreq)
            Rescale(c);
    }
}

bool Ppmd::Model::DecodeSymbol1(std::uint32_t c)
{
    scale = SummFreq(c);
    std::uint32_t p = Stats(c);
    const unsigned count = CurrentCount();
    if (count >= scale)
        return false;
    unsigned hiCnt = Freq(p);
    if (count < hiCnt) {
        highCount = hiCnt;
        prevSuccess = 2 * hiCnt > scale;
        runLength += prevSuccess;
        foundState = p;
        hiCnt += 4;
        SetFreq(p, hiCnt);
        SetSummFreq(c, SummFreq(c) + 4);
        if (hiCnt > kMaxFreq)
            Rescale(c);
        lowCount = 0;
        return true;
    }
    if (foundState == 0)
        return false;
    prevSuccess = 0;
    unsigned i = NumStats(c) - 1;
    while ((hiCnt += Freq(p += 6)) <= count) {
        if (--i == 0) {
            hiBitsFlag = hb2Flag[Symbol(foundState)];
            lowCount = hiCnt;
            charMask[Symbol(p)] = static_cast<std::uint8_t>(escCount);
            i = (numMasked = NumStats(c)) - 1;
            foundState = 0;
            do
                charMask[Symbol(p -= 6)] = static_cast<std::uint8_t>(escCount);
            while (--i);
            highCount = scale;
            return true;
        }
    }
    highCount = hiCnt;
    lowCount = hiCnt - Freq(p);
    Update1(c, p);
    return true;
}

void Ppmd::Model::Update2(std::uint32_t c, std::uint32_t p)
{
    foundState = p;
    SetFreq(p, Freq(p) + 4);
    SetSummFreq(c, SummFreq(c) + 4);
    if (Freq(p) > kMaxFreq)
        Rescale(c);
    ++escCount;
    runLength = initRl;
}

bool Ppmd::Model::DecodeSymbol2(std::uint32_t c)
{
    const unsigned diff = NumStats(c) - numMasked;
    See2* see;
    if (NumStats(c) != 256) {
        const int wider = static_cast<int>(NumStats(Suffix(c))) - static_cast<int>(NumStats(c));
        see = &see2[ns2Indx[diff - 1]][(static_cast<int>(diff) < wider) + 2 * (SummFreq(c) < 11 * NumStats(c)) +
                                       4 * (numMasked > diff) + hiBitsFlag];
        scale = see->Mean();
    } else {
        see = &dummySee2;
        scale = 1;
    }
    std::array<std::uint32_t, 256> ps;
    unsigned n = 0, hiCnt = 0;
    std::uint32_t p = Stats(c) - 6;
    for (unsigned i = diff; i > 0; --i) {
        do
            p += 6;
        while (charMask[Symbol(p)] == escCount);
        hiCnt += Freq(p);
        if (n >= ps.size())
            return false;
        ps[n++] = p;
    }
    scale += hiCnt;
    const unsigned count = CurrentCount();
    if (count >= scale)
        return false;
    if (count < hiCnt) {
        unsigned k = 0;
        hiCnt = 0;
        while ((hiCnt += Freq(ps[k])) <= count)
            ++k;
        p = ps[k];
        highCount = hiCnt;
        lowCount = hiCnt - Freq(p);
        see->Update();
        Update2(c, p);
    } else {
        lowCount = hiCnt;
        highCount = scale;
        for (unsigned k = 0; k < n; ++k)
            charMask[Symbol(ps[k])] = static_cast<std::uint8_t>(escCount);
        see->summ = static_cast<std::uint16_t>(see->summ + scale);
        numMasked = NumStats(c);
    }
    return true;
}

Ppmd::Ppmd() : model_(std::make_unique<Model>()) {}

Ppmd::~Ppmd() = default;

void Ppmd::Reset()
{
    model_ = std::make_unique<Model>();
}

LONG Ppmd::Begin(unsigned flags, ByteInput& in, unsigned* escape)
{
    Model& m = *model_;
    const bool reset = (flags & 0x20) != 0;
    unsigned megabytes = 0;
    if (reset)
        megabytes = in.NextByte() + 1;
    else if (!m.heap || m.minContext == 0)
        return XADERR_ILLEGALDATA;
    if (flags & 0x40)
        *escape = in.NextByte();
    m.InitCoder(in);
    if (reset) {
        int order = static_cast<int>(flags & 0x1F) + 1;
        if (order > 16)
            order = 16 + (order - 16) * 3;
        if (order == 1) {
            m.minContext = 0;
            return XADERR_ILLEGALDATA;
        }
        if (!m.StartAllocator(megabytes))
            return XADERR_NOMEMORY;
        m.StartModel(order);
    }
    return m.minContext != 0 ? XADERR_OK : XADERR_ILLEGALDATA;
}

int Ppmd::Decode(ByteInput& in)
{
    Model& m = *model_;
    if (!m.heap || !m.InHeap(m.minContext))
        return -1;
    if (m.NumStats(m.minContext) != 1) {
        if (!m.InHeap(m.Stats(m.minContext)) || !m.DecodeSymbol1(m.minContext))
            return -1;
    } else {
        m.DecodeBinSymbol(m.minContext);
    }
    m.Decode();
    while (m.foundState == 0) {
        if (!m.Normalize(in))
            return -1;
        do {
            ++m.orderFall;
            m.minContext = m.Suffix(m.minContext);
            if (!m.InHeap(m.minContext))
                return -1;
        } while (m.NumStats(m.minContext) == m.numMasked);
        if (!m.DecodeSymbol2(m.minContext))
            return -1;
        m.Decode();
    }
    const int symbol = static_cast<int>(m.Symbol(m.foundState));
    const std::uint32_t successor = m.Successor(m.foundState);
    if (m.orderFall == 0 && successor > m.text) {
        m.minContext = m.maxContext = successor;
    } else {
        m.UpdateModel();
        if (m.escCount == 0)
            m.ClearMask();
    }
    if (!m.Normalize(in))
        return -1;
    return symbol;
}

}  // namespace xad::rar29
