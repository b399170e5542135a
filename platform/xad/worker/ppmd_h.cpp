#include "xad/detail/ppmd_h.h"

#include <cstdlib>
#include <utility>

namespace xad::ppmd {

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

}  // namespace xad::ppmd
