// The worker's rules for sending entries ahead of the requests: which entry
// it begins next unasked, when it stops, which request adopts a stream it
// began ahead, and which of its pieces wait to share a packet. Plain state
// and decisions, no I/O: the service moves the bytes and tells the rules
// what it did.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/send_ahead.h is private to the archive library"
#endif

#include <cstdint>

namespace xad {

struct SendAhead {
    // Sending ahead after a request stops at this many entries or bytes; the
    // socket buffer bounds what waits unread in any case.
    static constexpr std::uint32_t kMaxEntries = 4096;
    static constexpr std::uint64_t kMaxBytes = 64ull << 20;

    // The current chain: the stream that answered the last request afresh
    // and the ones sent ahead after it, named after that request's sequence
    // number.
    std::uint32_t chain = 0;
    std::uint32_t lastRequested = 0;  // the last entry asked for (or taken) in the chain
    std::uint32_t adoptFirst = 0;     // entries begun ahead and not asked for yet:
    std::uint32_t adoptLast = 0;      // [adoptFirst, adoptLast], empty when adoptFirst is 0
    std::uint32_t lastBegun = 0;
    std::uint32_t next = 0;           // the entry to begin ahead next; 0: none
    std::uint32_t entries = 0;        // begun ahead since the last request
    std::uint64_t bytes = 0;          // of entries sent ahead since the last request

    bool operator==(const SendAhead&) const = default;

    // A request (sequence `seq`) for `entry` answered afresh, or with
    // `entry` 0 an archive opened: a new chain, with nothing to adopt.
    void StartChain(std::uint32_t seq, std::uint32_t entry);
    // The library took entries of chain `takenChain` up to `taken` unasked:
    // they count as asked for, and are adopted no more.
    void NoteTaken(std::uint32_t takenChain, std::uint32_t taken);
    // Whether a request for `entry` is answered by the stream of it that was
    // begun ahead in this chain.
    bool Adopts(std::uint32_t entry) const;
    // A request adopted `entry`: the stream runs on, sending ahead starts
    // afresh from what was begun last. `idle`: no stream is under way;
    // `count`: the archive's entries.
    void Adopt(std::uint32_t entry, bool idle, std::uint32_t count);
    // The stream of `entry` begins, asked for or (`ahead`) not.
    void Begin(std::uint32_t entry, bool ahead);
    // The stream of `entry` ended after `written` bytes: what is begun
    // ahead next, if anything.
    void Finish(std::uint32_t entry, bool ahead, std::uint64_t written, std::uint32_t count);
    // Whether a piece of `entry`'s stream waits to share a packet with the
    // ones after it, rather than going at once: only entries nobody asked
    // for yet wait.
    bool Gathers(std::uint32_t entry, bool ahead) const { return ahead && entry > lastRequested; }

private:
    // Entries up to `entry` were asked for: none of them is adopted again.
    void AskedThrough(std::uint32_t entry);
};

}  // namespace xad
