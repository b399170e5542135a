#include "xad/detail/rar5_view.h"

#include <algorithm>
#include <cstring>

namespace xad::rar5 {
namespace {
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kBlock = crypto::kAesBlockSize;
}  // namespace

void ViewLayout::AddHeader(const std::string& bytes)
{
    if (!segments_.empty() && segments_.back().kind == Segment::Kind::kHeader) {
        segments_.back().length += bytes.size();
    } else {
        Segment segment;
        segment.at = size_;
        segment.length = bytes.size();
        segment.from = headers_.size();
        segments_.push_back(segment);
    }
    headers_ += bytes;
    size_ += bytes.size();
}

void ViewLayout::AddData(std::uint64_t from, std::uint64_t length, const Keys* keys, const crypto::AesBlock& iv,
                         bool readable)
{
    if (length == 0)
        return;
    Segment segment;
    segment.at = size_;
    segment.length = length;
    segment.from = from;
    segment.kind = !readable ? Segment::Kind::kUnreadable
                   : keys    ? Segment::Kind::kEncrypted
                             : Segment::Kind::kPlain;
    segment.keys = keys;
    segment.iv = iv;
    segments_.push_back(segment);
    size_ = SaturatingAdd(size_, length);
}

View::View(Source& archive, ViewLayout layout)
    : Source(layout.Size(), archive), archive_(archive), layout_(std::move(layout))
{
}

ssize_t View::Produce(void* buffer, std::size_t length, std::uint64_t offset)
{
    const auto& segments = layout_.segments_;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    auto it = std::upper_bound(segments.begin(), segments.end(), offset,
                               [](std::uint64_t at, const ViewLayout::Segment& s) { return at < s.at; });
    if (it == segments.begin())
        return -1;
    --it;
    while (done < length && it != segments.end()) {
        std::uint64_t within = offset + done - it->at;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, it->length - within));
        ssize_t got = 0;
        switch (it->kind) {
        case ViewLayout::Segment::Kind::kHeader:
            std::memcpy(out + done, layout_.headers_.data() + it->from + within, take);
            got = static_cast<ssize_t>(take);
            break;
        case ViewLayout::Segment::Kind::kPlain:
            got = archive_.ReadAt(out + done, take, it->from + within);
            break;
        case ViewLayout::Segment::Kind::kEncrypted:
            got = Decrypt(*it, out + done, take, within);
            break;
        case ViewLayout::Segment::Kind::kUnreadable:
            got = -1;
            break;
        }
        if (got < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (got == 0)
            break;  // the archive ends early
        done += static_cast<std::size_t>(got);
        if (offset + done >= it->at + it->length)
            ++it;
    }
    return static_cast<ssize_t>(done);
}

// CBC decrypts from any block: the block before it is its chaining value.
ssize_t View::Decrypt(const ViewLayout::Segment& segment, unsigned char* out, std::size_t length,
                      std::uint64_t offset)
{
    std::uint64_t first = offset & ~(kBlock - 1);
    std::size_t lead = static_cast<std::size_t>(offset - first);
    std::size_t span = std::min<std::size_t>(kChunk, (lead + length + kBlock - 1) & ~(kBlock - 1));
    crypto::AesBlock chain = segment.iv;
    if (first > 0 && !archive_.ReadExact(chain.data(), chain.size(), segment.from + first - kBlock))
        return -1;
    scratch_.resize(span);
    ssize_t got = archive_.ReadAt(scratch_.data(), span, segment.from + first);
    if (got < 0)
        return -1;
    std::size_t whole = static_cast<std::size_t>(got) & ~(kBlock - 1);
    if (whole <= lead)
        return 0;
    segment.keys->aes.DecryptCbc(chain, crypto::ByteSpan(scratch_.data(), whole));
    std::size_t give = std::min(length, whole - lead);
    std::memcpy(out, scratch_.data() + lead, give);
    return static_cast<ssize_t>(give);
}

}  // namespace xad::rar5
