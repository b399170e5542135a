#include "xad/detail/send_ahead.h"

namespace xad {

void SendAhead::StartChain(std::uint32_t seq, std::uint32_t entry)
{
    *this = SendAhead{};
    chain = seq;
    lastRequested = entry;
    lastBegun = entry;
}

void SendAhead::NoteTaken(std::uint32_t takenChain, std::uint32_t taken)
{
    if (taken == 0 || takenChain != chain || taken <= lastRequested)
        return;
    AskedThrough(taken);
}

bool SendAhead::Adopts(std::uint32_t entry) const
{
    return adoptFirst != 0 && entry >= adoptFirst && entry <= adoptLast && entry > lastRequested;
}

void SendAhead::Adopt(std::uint32_t entry, bool idle, std::uint32_t count)
{
    AskedThrough(entry);
    entries = 0;
    bytes = 0;
    if (idle && next == 0 && lastBegun < count)
        next = lastBegun + 1;
}

void SendAhead::Begin(std::uint32_t entry, bool ahead)
{
    lastBegun = entry;
    if (!ahead)
        return;
    if (adoptFirst == 0)
        adoptFirst = entry;
    adoptLast = entry;
    ++entries;
}

void SendAhead::Finish(std::uint32_t entry, bool ahead, std::uint64_t written, std::uint32_t count)
{
    if (ahead)
        bytes += written;
    const std::uint32_t after = entry + 1;
    next = after <= count && entries < kMaxEntries && bytes < kMaxBytes ? after : 0;
}

void SendAhead::AskedThrough(std::uint32_t entry)
{
    lastRequested = entry;
    if (adoptFirst != 0 && adoptFirst <= entry) {
        adoptFirst = entry < adoptLast ? entry + 1 : 0;
        if (adoptFirst == 0)
            adoptLast = 0;
    }
}

}  // namespace xad
