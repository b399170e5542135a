#include "xad/detail/take_ahead.h"

namespace xad {

TakeAhead::Look TakeAhead::Consider(std::uint32_t type, const proto::EntryHeader& header, std::uint32_t entry) const
{
    if (type != proto::kEntry || header.chain != chain)
        return Look::Ask;
    if (header.entry < entry)
        return Look::Drop;
    constexpr std::uint32_t kBegunAhead = proto::kBegin | proto::kAhead;
    return header.entry == entry && (header.flags & kBegunAhead) == kBegunAhead ? Look::Take : Look::Ask;
}

bool TakeAhead::Answers(const proto::EntryHeader& header, std::uint32_t seq, bool unasked) const
{
    if (!(header.flags & proto::kBegin))
        return false;
    const bool ahead = (header.flags & proto::kAhead) != 0;
    return unasked ? ahead && header.chain == chain : ahead || header.chain == seq;
}

}  // namespace xad
