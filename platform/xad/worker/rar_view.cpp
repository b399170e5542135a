#include "xad/detail/rar_view.h"

#include <algorithm>
#include <cstring>

#include "xad/detail/bytes.h"

namespace xad::rar {
namespace {

constexpr std::size_t kWindow = 64u << 10;  // data decrypted at a time
constexpr std::uint64_t kBlock = crypto::kAesBlockSize;

void PutLe16(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLe32(unsigned char* p, std::uint32_t v)
{
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

// Size and check value, once the header's bytes are final.
void Seal(std::vector<unsigned char>& h)
{
    PutLe16(h.data() + 5, static_cast<std::uint32_t>(h.size()));
    PutLe16(h.data(), HeaderCrc(h.data() + 2, h.size() - 2));
}

// The main header of one plain volume: no encrypted headers, no volume
// flags, no comment or recovery record to point to, and not solid: the
// files that go on from the one before are given without their data.
std::vector<unsigned char> PlainMainHeader()
{
    std::vector<unsigned char> h(kMainSize, 0);
    h[2] = kTypeMain;
    Seal(h);
    return h;
}

std::vector<unsigned char> EndBlock()
{
    std::vector<unsigned char> h(kBaseSize, 0);
    h[2] = kTypeEnd;
    PutLe16(h.data() + 3, 0x4000);  // as RAR writes it: readers that do not know it skip it
    Seal(h);
    return h;
}

}  // namespace

struct PlainView::Segment {
    std::uint64_t at = 0;  // in the view
    std::uint64_t length = 0;
    std::vector<unsigned char> bytes;  // a header, or a file's data when empty
    // The data: its pieces in the archive, their bytes together, how it is
    // encrypted.
    std::vector<Piece> pieces;
    std::uint64_t stream = 0;
    Cipher cipher = Cipher::kNone;
    KeyCache* keys = nullptr;
    std::optional<Salt> salt;
    std::unique_ptr<crypto::AesKey> aes;
    crypto::Secret iv;
    std::unique_ptr<Rar20Cipher> rar20;  // RAR 2.0 decrypts from the start only: at rar20At
    std::uint64_t rar20At = 0;
    std::vector<unsigned char> plain;  // decrypted data from plainAt
    std::uint64_t plainAt = 0;
};

std::vector<unsigned char> PlainFileHeader(const FileBlock& file, std::uint64_t packed)
{
    const bool large = (file.flags & kFileLarge) || packed > UINT32_MAX || file.unpacked > UINT32_MAX;
    std::vector<unsigned char> h(file.header.begin(), file.header.begin() + kFileFixedSize);
    std::uint16_t flags =
        file.flags & ~(kFileSplitBefore | kFileSplitAfter | kFileEncrypted | kFileSolid | kFileSalt);
    flags = large ? flags | kFileLarge : flags;
    PutLe32(h.data() + 7, static_cast<std::uint32_t>(packed));
    PutLe32(h.data() + 16, file.crc);
    if (large) {
        h.resize(kFileFixedSize + 8);
        PutLe32(h.data() + 32, static_cast<std::uint32_t>(packed >> 32));
        PutLe32(h.data() + 36, static_cast<std::uint32_t>(file.unpacked >> 32));
    }
    h.insert(h.end(), file.header.begin() + file.nameAt, file.header.begin() + file.nameEnd);
    if (file.shortCrc) {
        // An old comment inside the header: left out.
        flags &= ~kFileComment;
    } else {
        h.insert(h.end(), file.header.begin() + file.restAt, file.header.end());
    }
    PutLe16(h.data() + 3, flags);
    Seal(h);
    return h;
}

std::unique_ptr<PlainView> PlainView::Make(Source& under, const Blocks& blocks, const std::vector<bool>& withData,
                                           KeyCache* keys)
{
    std::vector<Segment> segments;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dataOf;
    std::uint64_t at = 0;
    auto bytes = [](std::vector<unsigned char> header) {
        Segment segment;
        segment.bytes = std::move(header);
        return segment;
    };
    auto add = [&](Segment segment) {
        segment.at = at;
        if (segment.length == 0)
            segment.length = segment.bytes.size();
        at += segment.length;
        segments.push_back(std::move(segment));
    };
    add(bytes(std::vector<unsigned char>(std::begin(kMarker), std::end(kMarker))));
    add(bytes(PlainMainHeader()));
    for (std::size_t i = 0; i < blocks.files.size(); ++i) {
        const FileBlock& file = blocks.files[i];
        Segment data;
        if (withData[i]) {
            data.pieces = file.pieces;
            data.stream = file.packed;
            data.cipher = file.cipher;
            data.length = file.packed;
            if (file.cipher != Cipher::kNone) {
                // Only whole blocks decrypt; a stored file ends where its
                // size says, before the padding.
                data.length = file.packed / kBlock * kBlock;
                if (file.method == kMethodStored)
                    data.length = std::min(data.length, file.unpacked);
            }
            // Keys are derived when the data is first read: listing needs none.
            data.keys = keys;
            data.salt = file.salt;
        }
        add(bytes(PlainFileHeader(file, data.length)));
        dataOf.emplace_back(at, data.length);
        if (data.length > 0)
            add(std::move(data));
    }
    add(bytes(EndBlock()));
    return std::unique_ptr<PlainView>(new PlainView(under, std::move(segments), at, std::move(dataOf)));
}

PlainView::PlainView(Source& under, std::vector<Segment> segments, std::uint64_t size,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>> data)
    : Source(size, under), under_(under), segments_(std::move(segments)), data_(std::move(data))
{
}

PlainView::~PlainView() = default;

ssize_t PlainView::Produce(void* buffer, std::size_t length, std::uint64_t offset)
{
    auto* out = static_cast<unsigned char*>(buffer);
    auto it = std::upper_bound(segments_.begin(), segments_.end(), offset,
                               [](std::uint64_t at, const Segment& s) { return at < s.at; });
    std::size_t done = 0;
    for (--it; done < length && it != segments_.end(); ++it) {
        const std::uint64_t within = offset + done - it->at;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, it->length - within));
        if (!it->bytes.empty())
            std::memcpy(out + done, it->bytes.data() + within, n);
        else if (!ReadData(*it, within, out + done, n))
            return -1;
        done += n;
    }
    return static_cast<ssize_t>(done);
}

bool PlainView::ReadStream(const Segment& segment, std::uint64_t at, unsigned char* out, std::size_t length)
{
    for (const Piece& piece : segment.pieces) {
        if (length == 0)
            break;
        if (at >= piece.size) {
            at -= piece.size;
            continue;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size - at));
        if (!under_.ReadExact(out, n, piece.offset + at))
            return false;
        out += n;
        length -= n;
        at = 0;
    }
    return length == 0;
}

bool PlainView::ReadData(Segment& segment, std::uint64_t at, unsigned char* out, std::size_t length)
{
    if (segment.cipher == Cipher::kNone)
        return ReadStream(segment, at, out, length);
    while (length > 0) {
        const std::uint64_t end = segment.plainAt + segment.plain.size();
        if (at < segment.plainAt || at >= end) {
            if (!Refill(segment, at))
                return false;
            continue;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, end - at));
        std::memcpy(out, segment.plain.data() + (at - segment.plainAt), n);
        out += n;
        length -= n;
        at += n;
    }
    return true;
}

// Decrypts the window of data that holds `at`, or for RAR 2.0 the next one
// towards it.
bool PlainView::Refill(Segment& segment, std::uint64_t at)
{
    const std::uint64_t whole = segment.stream / kBlock * kBlock;
    std::uint64_t from = at / kBlock * kBlock;
    if (segment.cipher == Cipher::kRar20) {
        if (!segment.rar20 || from < segment.rar20At) {
            segment.rar20 = std::make_unique<Rar20Cipher>(segment.keys->Rar20());
            segment.rar20At = 0;
        }
        from = segment.rar20At;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, whole - std::min(whole, from)));
    if (n == 0)
        return false;
    // One file's window at a time: the others give theirs back.
    if (decrypted_ && decrypted_ != &segment)
        std::vector<unsigned char>().swap(decrypted_->plain);
    decrypted_ = &segment;
    segment.plain.resize(n);
    segment.plainAt = from;
    if (!ReadStream(segment, from, segment.plain.data(), n)) {
        segment.plain.clear();
        return false;
    }
    crypto::ByteSpan data(segment.plain.data(), n);
    if (segment.cipher == Cipher::kRar20) {
        segment.rar20->Decrypt(data);
        segment.rar20At = from + n;
        return true;
    }
    if (!segment.aes) {
        const crypto::Secret& key = segment.keys->For(segment.salt);
        segment.aes = std::make_unique<crypto::AesKey>(key.View(0, 16), crypto::AesKey::Direction::kDecrypt);
        segment.iv = crypto::Secret(key.View(16, 16));
    }
    crypto::AesBlock chain;
    if (from == 0)
        std::memcpy(chain.data(), segment.iv.data(), chain.size());
    else if (!ReadStream(segment, from - kBlock, chain.data(), chain.size())) {
        segment.plain.clear();
        return false;
    }
    segment.aes->DecryptCbc(chain, data);
    return true;
}

}  // namespace xad::rar
