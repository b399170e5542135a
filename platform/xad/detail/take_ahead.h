// The library's rules for what the worker sent ahead: which stream waiting
// it may take without asking, when it sends a request anyway, which stream
// answers a request, and what it tells the worker of what it took. Plain
// state and decisions, no I/O: the library's calls move the bytes and tell
// the rules what they did.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/take_ahead.h is private to the archive library"
#endif

#include <cstdint>

#include "xad/detail/protocol.h"

namespace xad {

struct TakeAhead {
    // Entries taken unasked in a row before a request goes anyway, which
    // keeps the worker sending ahead.
    static constexpr std::uint32_t kMaxInRow = 512;

    std::uint32_t chain = 0;  // the chain of the last entry stream accepted
    std::uint32_t taken = 0;  // the last entry taken from it unasked since the last request; 0: none
    std::uint32_t inRow = 0;  // entries taken so since the last request

    bool operator==(const TakeAhead&) const = default;

    // What is sent ahead of one archive answers nothing after it: a new
    // archive starts with nothing taken.
    void Reset() { *this = TakeAhead{}; }

    // Whether a call for an entry may look for it among the streams sent
    // ahead: only while the worker holds the caller's archive
    // (`attached`), and for no more than kMaxInRow entries in a row.
    bool MayTake(bool attached) const { return attached && inRow < kMaxInRow; }
    // What the first message waiting, of `type`, tells a call that wants
    // `entry` unasked: the rest of an earlier entry of the chain is dropped
    // on the way; the entry's ahead Begin in the chain is taken; anything
    // else needs a request.
    enum class Look { Drop, Take, Ask };
    Look Consider(std::uint32_t type, const proto::EntryHeader& header, std::uint32_t entry) const;
    // The call takes its entry from what was sent ahead.
    void TakeUnasked() { ++inRow; }
    // The request about to go tells the worker what was taken.
    void Tell(proto::Request& request) const
    {
        request.takenChain = chain;
        request.taken = taken;
    }
    // A request went: the worker now knows what was taken.
    void Asked()
    {
        taken = 0;
        inRow = 0;
    }

    // Whether `header`, a piece of the wanted entry, begins the stream that
    // answers the call: with `unasked` the ahead Begin of this chain, else
    // the first Begin sent ahead or in the chain of request `seq`.
    bool Answers(const proto::EntryHeader& header, std::uint32_t seq, bool unasked) const;
    // The stream `header` begins answers the call.
    void Accepted(const proto::EntryHeader& header, bool unasked)
    {
        chain = header.chain;
        if (unasked)
            taken = header.entry;
    }
};

}  // namespace xad
