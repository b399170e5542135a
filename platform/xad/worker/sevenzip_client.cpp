// 7z: the directory comes from the archive's own header, read here (and
// decoded by our own folder coders where it is packed or encrypted), which
// is what a 7z lister reads. The data of unencrypted archives comes from
// libarchive's 7z reader, walked forward to the entry asked for; that of
// archives with encrypted folders or headers, which libarchive cannot
// decrypt, from our own coders. Whatever this reader does not take (external
// or anti items, symbolic links whose targets are data, damage) goes wholly
// to libarchive, so that it lists as it always did.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "xad/detail/bytes.h"
#include "xad/detail/clients.h"
#include "xad/detail/header_times.h"
#include "xad/detail/names.h"
#include "xad/detail/sevenzip_coders.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::size_t kSignatureHeaderSize = 32;
// Header bytes read or decoded, at most.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{1} << 28;
// Encoded headers inside encoded headers, at most.
constexpr int kMaxHeaderLayers = 4;
// 7-Zip's own limits on a folder.
constexpr std::uint64_t kMaxCoders = 64;
constexpr std::uint64_t kMaxCoderStreams = 64;

enum : unsigned char {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kEncodedHeader = 0x17,
    kDummy = 0x19,
};

using sevenzip::kCoderAes;
constexpr std::uint64_t kCoderUnknown = ~std::uint64_t{0};  // an identifier longer than 8 bytes

constexpr std::uint32_t kAttributeReadOnly = 0x01;
constexpr std::uint32_t kAttributeUnixExtension = 0x8000;


std::uint32_t Crc32(const unsigned char* p, std::size_t n)
{
    return static_cast<std::uint32_t>(crc32_z(0, p, n));
}

// A cursor over header bytes: once a read runs past the end, every later
// read yields zero and ok() stays false.
class Bytes {
public:
    Bytes(const unsigned char* p, std::size_t n) : p_(p), n_(n) {}

    bool ok() const { return ok_; }
    std::size_t left() const { return n_ - at_; }
    void Fail() { ok_ = false; at_ = n_; }

    unsigned Byte()
    {
        if (at_ >= n_) {
            Fail();
            return 0;
        }
        return p_[at_++];
    }

    // The format's variable-length number: as many leading one bits in the
    // first byte as bytes follow, little-endian, above the first byte's rest.
    std::uint64_t Number()
    {
        unsigned first = Byte();
        std::uint64_t value = 0;
        unsigned mask = 0x80;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0)
                return value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
            value |= static_cast<std::uint64_t>(Byte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }

    // A number that counts items of at least `itemBytes` bytes still to come.
    std::size_t Count(std::size_t itemBytes = 1)
    {
        std::uint64_t n = Number();
        if (!ok_ || n > left() / itemBytes) {
            Fail();
            return 0;
        }
        return static_cast<std::size_t>(n);
    }

    const unsigned char* Take(std::size_t n)
    {
        if (n > left()) {
            Fail();
            return nullptr;
        }
        const unsigned char* p = p_ + at_;
        at_ += n;
        return p;
    }

    std::uint32_t U32()
    {
        const unsigned char* p = Take(4);
        return p ? Le32(p) : 0;
    }
    std::uint64_t U64()
    {
        const unsigned char* p = Take(8);
        return p ? Le64(p) : 0;
    }

    // `n` bits, the first in each byte's top bit.
    std::vector<unsigned char> Bits(std::size_t n)
    {
        std::vector<unsigned char> bits(n, 0);
        const unsigned char* p = Take((n + 7) / 8);
        if (p) {
            for (std::size_t i = 0; i < n; ++i)
                bits[i] = (p[i / 8] >> (7 - i % 8)) & 1;
        }
        return bits;
    }

    // An "all defined" byte, then the bits when not all are.
    std::vector<unsigned char> Defined(std::size_t n)
    {
        if (Byte() != 0)
            return std::vector<unsigned char>(n, 1);
        return Bits(n);
    }

private:
    const unsigned char* p_;
    std::size_t n_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

struct Folder : sevenzip::FolderLayout {
    std::size_t inStreams = 0;
    std::size_t outStreams = 0;
    std::size_t packedStreams = 0;
    std::uint64_t substreams = 1;
    bool hasCrc = false;
    std::uint32_t crc = 0;
    bool encrypted = false;

    // The size of the stream the folder yields: the out stream no coder takes.
    std::uint64_t UnpackSize() const
    {
        for (std::size_t i = unpackSizes.size(); i-- > 0;) {
            if (std::none_of(bindPairs.begin(), bindPairs.end(), [i](const auto& p) { return p.second == i; }))
                return unpackSizes[i];
        }
        return 0;
    }
};

// A substream's CRC-32, where the archive gives one.
struct Digest {
    bool defined = false;
    std::uint32_t crc = 0;
};

struct StreamsInfo {
    std::uint64_t packPos = 0;
    std::vector<std::uint64_t> packSizes;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> substreamSizes;  // of every folder's substreams in order
    std::vector<Digest> substreamDigests;       // beside substreamSizes
};

bool ReadPackInfo(Bytes& b, StreamsInfo& s)
{
    s.packPos = b.Number();
    std::size_t count = b.Count();
    for (;;) {
        unsigned id = b.Byte();
        if (!b.ok())
            return false;
        if (id == kEnd)
            break;
        if (id == kSize) {
            s.packSizes.resize(count);
            for (auto& size : s.packSizes)
                size = b.Number();
        } else if (id == kCrc) {
            std::vector<unsigned char> defined = b.Defined(count);
            for (unsigned char d : defined)
                if (d)
                    b.U32();
        } else {
            return false;
        }
    }
    if (s.packSizes.size() != count)
        return false;
    return b.ok();
}

bool ReadFolder(Bytes& b, Folder& f)
{
    std::uint64_t coders = b.Number();
    if (coders == 0 || coders > kMaxCoders)
        return false;
    for (std::uint64_t c = 0; c < coders; ++c) {
        unsigned flags = b.Byte();
        if (flags & 0x80)  // alternative methods: never written
            return false;
        sevenzip::CoderInfo coder;
        std::size_t idSize = flags & 0x0F;
        const unsigned char* id = b.Take(idSize);
        if (!b.ok())
            return false;
        if (idSize > 8) {
            coder.id = kCoderUnknown;
        } else {
            for (std::size_t i = 0; i < idSize; ++i)
                coder.id = (coder.id << 8) | id[i];
        }
        if (flags & 0x10) {
            std::uint64_t in = b.Number();
            std::uint64_t out = b.Number();
            if (in == 0 || out == 0 || in > kMaxCoderStreams || out > kMaxCoderStreams)
                return false;
            coder.inStreams = static_cast<std::size_t>(in);
            coder.outStreams = static_cast<std::size_t>(out);
        }
        if (flags & 0x20) {
            coder.propertiesSize = b.Count();
            coder.properties = b.Take(coder.propertiesSize);
        }
        if (!b.ok())
            return false;
        f.inStreams += coder.inStreams;
        f.outStreams += coder.outStreams;
        if (f.inStreams > kMaxCoderStreams || f.outStreams > kMaxCoderStreams)
            return false;
        if (coder.id == kCoderAes)
            f.encrypted = true;
        f.coders.push_back(coder);
    }
    std::size_t bindPairs = f.outStreams - 1;
    if (bindPairs > f.inStreams)
        return false;
    for (std::size_t i = 0; i < bindPairs; ++i) {
        std::uint64_t in = b.Number();
        std::uint64_t out = b.Number();
        if (in >= f.inStreams || out >= f.outStreams)
            return false;
        f.bindPairs.emplace_back(in, out);
    }
    f.packedStreams = f.inStreams - bindPairs;
    if (f.packedStreams == 0)
        return false;
    if (f.packedStreams > 1) {
        for (std::size_t i = 0; i < f.packedStreams; ++i) {
            std::uint64_t in = b.Number();
            if (in >= f.inStreams)
                return false;
            f.packedInStreams.push_back(in);
        }
    } else {
        // The one in stream no bind pair feeds.
        for (std::uint64_t in = 0; in < f.inStreams; ++in) {
            if (std::none_of(f.bindPairs.begin(), f.bindPairs.end(), [in](const auto& p) { return p.first == in; }))
                f.packedInStreams.push_back(in);
        }
        if (f.packedInStreams.size() != 1)
            return false;
    }
    return b.ok();
}

bool ReadUnpackInfo(Bytes& b, StreamsInfo& s)
{
    if (b.Byte() != kFolder)
        return false;
    std::size_t count = b.Count(2);
    if (b.Byte() != 0)  // folders kept elsewhere
        return false;
    s.folders.resize(count);
    for (Folder& f : s.folders) {
        if (!ReadFolder(b, f))
            return false;
    }
    if (b.Byte() != kCodersUnpackSize)
        return false;
    for (Folder& f : s.folders) {
        f.unpackSizes.resize(f.outStreams);
        for (auto& size : f.unpackSizes)
            size = b.Number();
    }
    for (;;) {
        unsigned id = b.Byte();
        if (!b.ok())
            return false;
        if (id == kEnd)
            break;
        if (id != kCrc)
            return false;
        std::vector<unsigned char> defined = b.Defined(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (defined[i]) {
                s.folders[i].hasCrc = true;
                s.folders[i].crc = b.U32();
            }
        }
    }
    return b.ok();
}

bool ReadSubStreamsInfo(Bytes& b, StreamsInfo& s)
{
    unsigned id = b.Byte();
    if (id == kNumUnpackStream) {
        std::uint64_t total = 0;
        for (Folder& f : s.folders) {
            f.substreams = b.Number();
            total += f.substreams;
            // Each substream is a file of its own.
            if (f.substreams > kMaxEntries || total > kMaxEntries)
                return false;
        }
        id = b.Byte();
    }
    bool sized = id == kSize;
    for (const Folder& f : s.folders) {
        if (f.substreams == 0)
            continue;
        std::uint64_t folderSize = f.UnpackSize();
        std::uint64_t sum = 0;
        if (!sized && f.substreams > 1)
            return false;
        for (std::uint64_t i = 1; i < f.substreams; ++i) {
            std::uint64_t size = b.Number();
            if (!b.ok() || size > folderSize - sum)
                return false;
            sum += size;
            s.substreamSizes.push_back(size);
        }
        s.substreamSizes.push_back(folderSize - sum);
    }
    if (sized)
        id = b.Byte();
    std::vector<Digest> listed;  // of the substreams whose folder's CRC is not theirs
    while (b.ok() && id != kEnd) {
        if (id != kCrc)
            return false;
        std::size_t digests = 0;
        for (const Folder& f : s.folders) {
            if (!(f.substreams == 1 && f.hasCrc))
                digests += static_cast<std::size_t>(f.substreams);
        }
        std::vector<unsigned char> defined = b.Defined(digests);
        listed.assign(digests, Digest{});
        for (std::size_t i = 0; i < digests; ++i) {
            if (defined[i])
                listed[i] = Digest{true, b.U32()};
        }
        id = b.Byte();
    }
    std::size_t next = 0;
    for (const Folder& f : s.folders) {
        if (f.substreams == 1 && f.hasCrc) {
            s.substreamDigests.push_back(Digest{true, f.crc});
            continue;
        }
        for (std::uint64_t i = 0; i < f.substreams; ++i, ++next)
            s.substreamDigests.push_back(next < listed.size() ? listed[next] : Digest{});
    }
    return b.ok();
}

bool ReadStreamsInfo(Bytes& b, StreamsInfo& s)
{
    unsigned id = b.Byte();
    if (id == kPackInfo) {
        if (!ReadPackInfo(b, s))
            return false;
        id = b.Byte();
    }
    if (id == kUnpackInfo) {
        if (!ReadUnpackInfo(b, s))
            return false;
        id = b.Byte();
    }
    bool haveSubstreams = false;
    if (id == kSubStreamsInfo) {
        if (!ReadSubStreamsInfo(b, s))
            return false;
        haveSubstreams = true;
        id = b.Byte();
    }
    if (!haveSubstreams) {
        for (const Folder& f : s.folders) {
            s.substreamSizes.push_back(f.UnpackSize());
            s.substreamDigests.push_back(Digest{f.hasCrc, f.crc});
        }
    }
    // Every folder's packed streams are among those of the pack info, one
    // after another from the pack position.
    std::uint64_t offset = SaturatingAdd(kSignatureHeaderSize, s.packPos);
    std::size_t packed = 0;
    for (Folder& f : s.folders) {
        if (f.packedStreams > s.packSizes.size() - packed)
            return false;
        for (std::size_t i = 0; i < f.packedStreams; ++i, ++packed) {
            f.packOffsets.push_back(offset);
            f.packSizes.push_back(s.packSizes[packed]);
            offset = SaturatingAdd(offset, s.packSizes[packed]);
        }
    }
    return b.ok() && id == kEnd;
}

// Where an entry's data lies: its folder and its offset in the folder's
// decoded stream.
struct Placement {
    std::size_t folder = SIZE_MAX;  // SIZE_MAX: no data
    std::uint64_t offset = 0;
    Digest digest;
};

// A wrong key shows as data that fails to decode or to match its CRC.
LONG DecodingError(LONG error, bool encrypted)
{
    bool damage = error == XADERR_ILLEGALDATA || error == XADERR_CHECKSUM;
    return encrypted && damage ? XADERR_PASSWORD : error;
}

// Decodes the whole of folder `f`, up to kMaxHeaderBytes.
LONG DecodeWholeFolder(Source& source, const Folder& f, sevenzip::Keys& keys, std::vector<unsigned char>& out)
{
    std::uint64_t size = f.UnpackSize();
    if (size > kMaxHeaderBytes)
        return XADERR_ILLEGALDATA;
    LONG error = XADERR_OK;
    std::unique_ptr<sevenzip::Stream> stream = sevenzip::OpenFolder(source, f, keys, &error);
    if (!stream)
        return error;
    // The output grows as it is decoded, so that a false size costs nothing.
    out.clear();
    while (out.size() < size) {
        std::size_t at = out.size();
        out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, std::max<std::size_t>(at * 2, 1u << 16))));
        long n = stream->Read(out.data() + at, out.size() - at, &error);
        if (n <= 0)
            return DecodingError(n < 0 ? error : XADERR_ILLEGALDATA, f.encrypted);
        out.resize(at + static_cast<std::size_t>(n));
    }
    if (f.hasCrc && Crc32(out.data(), out.size()) != f.crc)
        return DecodingError(XADERR_CHECKSUM, f.encrypted);
    return XADERR_OK;
}

// The header and what the entries are made of.
class HeaderReader {
public:
    HeaderReader(Source& source, sevenzip::Keys& keys, Directory& directory)
        : source_(source), keys_(keys), directory_(directory) {}

    LONG Read();
    bool HeaderEncrypted() const { return headerEncrypted_; }
    // The header's bytes, which the folders' coder properties point into,
    // and what was read from them.
    std::vector<unsigned char>& Header() { return header_; }
    StreamsInfo& Streams() { return streams_; }
    std::vector<Placement>& Placements() { return placements_; }

private:
    bool ReadSignatureHeader(std::vector<unsigned char>& header);
    LONG DecodeHeader(std::vector<unsigned char>& header);
    LONG ReadHeader(Bytes& b);
    LONG ReadFilesInfo(Bytes& b, const StreamsInfo& streams);

    Source& source_;
    sevenzip::Keys& keys_;
    Directory& directory_;
    std::vector<unsigned char> header_;
    StreamsInfo streams_;
    std::vector<Placement> placements_;  // beside the directory's entries
    bool headerEncrypted_ = false;
};

bool HeaderReader::ReadSignatureHeader(std::vector<unsigned char>& header)
{
    unsigned char start[kSignatureHeaderSize];
    if (!source_.ReadExact(start, sizeof start, 0) || std::memcmp(start, kSignature, sizeof kSignature) != 0 ||
        start[6] != 0 || Crc32(start + 12, 20) != Le32(start + 8))
        return false;
    std::uint64_t offset = Le64(start + 12);
    std::uint64_t size = Le64(start + 20);
    std::uint64_t fileSize = source_.Size();
    if (size == 0 || size > kMaxHeaderBytes || fileSize < kSignatureHeaderSize ||
        offset > fileSize - kSignatureHeaderSize || size > fileSize - kSignatureHeaderSize - offset)
        return false;
    header.resize(static_cast<std::size_t>(size));
    return source_.ReadExact(header.data(), header.size(), kSignatureHeaderSize + offset) &&
           Crc32(header.data(), header.size()) == Le32(start + 28);
}

// Replaces an encoded header by what it decodes to: XADERR_FILETYPE for
// damage, XADERR_PASSWORD for an encrypted header that does not decrypt.
LONG HeaderReader::DecodeHeader(std::vector<unsigned char>& header)
{
    Bytes b(header.data() + 1, header.size() - 1);
    StreamsInfo s;
    if (!ReadStreamsInfo(b, s) || s.folders.size() != 1)
        return XADERR_FILETYPE;
    const Folder& f = s.folders[0];
    std::uint64_t fileSize = source_.Size();
    for (std::size_t i = 0; i < f.packSizes.size(); ++i) {
        if (f.packSizes[i] > kMaxHeaderBytes || f.packOffsets[i] > fileSize ||
            f.packSizes[i] > fileSize - f.packOffsets[i])
            return XADERR_FILETYPE;
    }
    headerEncrypted_ = headerEncrypted_ || f.encrypted;
    std::vector<unsigned char> decoded;
    LONG result = DecodeWholeFolder(source_, f, keys_, decoded);
    if (result == XADERR_PASSWORD || result == XADERR_NOMEMORY)
        return result;
    if (result != XADERR_OK || decoded.empty())
        return XADERR_FILETYPE;
    header = std::move(decoded);
    return XADERR_OK;
}

LONG HeaderReader::Read()
{
    if (!ReadSignatureHeader(header_))
        return XADERR_FILETYPE;
    for (int layer = 0; header_[0] == kEncodedHeader; ++layer) {
        if (layer == kMaxHeaderLayers)
            return XADERR_FILETYPE;
        LONG result = DecodeHeader(header_);
        if (result != XADERR_OK)
            return result;
    }
    if (header_[0] != kHeader)
        return XADERR_FILETYPE;
    Bytes b(header_.data() + 1, header_.size() - 1);
    return ReadHeader(b);
}

LONG HeaderReader::ReadHeader(Bytes& b)
{
    unsigned id = b.Byte();
    // libarchive refuses archive properties.
    if (id == kArchiveProperties)
        return XADERR_FILETYPE;
    if (id == kAdditionalStreamsInfo)
        return XADERR_FILETYPE;
    StreamsInfo& streams = streams_;
    if (id == kMainStreamsInfo) {
        if (!ReadStreamsInfo(b, streams))
            return XADERR_FILETYPE;
        id = b.Byte();
    }
    if (id == kFilesInfo) {
        LONG result = ReadFilesInfo(b, streams);
        if (result != XADERR_OK)
            return result;
        id = b.Byte();
    } else if (!streams.substreamSizes.empty()) {
        return XADERR_FILETYPE;
    }
    return b.ok() && id == kEnd ? XADERR_OK : XADERR_FILETYPE;
}

// UTF-16LE up to its terminator as UTF-8, appended to `out`; false on a
// lone surrogate or a missing terminator.
bool AppendUtf16(Bytes& b, std::string& out)
{
    // The whole name first, to make room for its UTF-8 once.
    const unsigned char* start = b.Take(0);
    std::size_t units = 0;
    for (;;) {
        const unsigned char* p = b.Take(2);
        if (!p)
            return false;
        if (p[0] == 0 && p[1] == 0)
            break;
        ++units;
    }
    out.reserve(out.size() + units * 3);
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = start[2 * i] | (start[2 * i + 1] << 8);
        if (c >= 0xD800 && c < 0xE000) {
            if (c >= 0xDC00 || i + 1 == units)
                return false;
            char32_t low = start[2 * i + 2] | (start[2 * i + 3] << 8);
            if (low < 0xDC00 || low >= 0xE000)
                return false;
            ++i;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, c);
    }
    return true;
}

LONG HeaderReader::ReadFilesInfo(Bytes& b, const StreamsInfo& streams)
{
    std::uint64_t count = b.Number();
    if (!b.ok())
        return XADERR_FILETYPE;
    // Every file takes at least a bit of some property or a stream of its own.
    if (count > std::uint64_t{b.left()} * 8 + streams.substreamSizes.size())
        return XADERR_FILETYPE;
    if (count > kMaxEntries)
        return XADERR_NOMEMORY;
    auto files = static_cast<std::size_t>(count);

    std::vector<unsigned char> emptyStream(files, 0);
    std::vector<unsigned char> emptyFile;
    std::size_t emptyStreams = 0;
    std::string names;
    std::vector<std::size_t> nameEnds;
    std::vector<unsigned char> hasTime, hasAttributes;
    std::vector<std::uint64_t> times;
    std::vector<std::uint32_t> attributes;

    for (;;) {
        unsigned type = b.Byte();
        if (!b.ok())
            return XADERR_FILETYPE;
        if (type == kEnd)
            break;
        std::size_t size = b.Count();
        const unsigned char* data = b.Take(size);
        if (!b.ok())
            return XADERR_FILETYPE;
        Bytes p(data, size);
        switch (type) {
        case kEmptyStream:
            emptyStream = p.Bits(files);
            emptyStreams = static_cast<std::size_t>(std::count(emptyStream.begin(), emptyStream.end(), 1));
            emptyFile.assign(emptyStreams, 0);
            break;
        case kEmptyFile:
            emptyFile = p.Bits(emptyStreams);
            break;
        case kAnti: {
            std::vector<unsigned char> anti = p.Bits(emptyStreams);
            if (std::find(anti.begin(), anti.end(), 1) != anti.end())
                return XADERR_FILETYPE;
            break;
        }
        case kName:
            if (p.Byte() != 0)
                return XADERR_FILETYPE;
            names.clear();
            nameEnds.clear();
            names.reserve(size / 2 + size / 8);
            nameEnds.reserve(files);
            for (std::size_t i = 0; i < files; ++i) {
                if (!AppendUtf16(p, names))
                    return XADERR_FILETYPE;
                nameEnds.push_back(names.size());
            }
            break;
        case kMTime:
            hasTime = p.Defined(files);
            if (p.Byte() != 0)
                return XADERR_FILETYPE;
            times.resize(files);
            for (std::size_t i = 0; i < files; ++i)
                times[i] = hasTime[i] ? p.U64() : 0;
            break;
        case kWinAttributes:
            // libarchive takes attributes only where every file has them.
            if (p.Byte() == 0)
                return XADERR_FILETYPE;
            hasAttributes.assign(files, 1);
            if (p.Byte() != 0)
                return XADERR_FILETYPE;
            attributes.resize(files);
            for (std::size_t i = 0; i < files; ++i)
                attributes[i] = hasAttributes[i] ? p.U32() : 0;
            break;
        default:  // times we do not show, kDummy padding, and the rest
            break;
        }
        if (!p.ok())
            return XADERR_FILETYPE;
    }
    if (files - emptyStreams != streams.substreamSizes.size())
        return XADERR_FILETYPE;

    // Which folder each stream comes from, for its encryption.
    std::size_t folder = 0;
    std::uint64_t inFolder = 0;
    std::size_t stream = 0;
    std::size_t empty = 0;
    std::uint64_t offset = 0;
    placements_.assign(files, Placement{});
    directory_.entries.reserve(files);
    directory_.text.reserve(names.size() + files);
    for (std::size_t i = 0; i < files; ++i) {
        WorkerEntry entry;
        bool isEmptyStream = emptyStream[i] != 0;
        bool isDirectory = false;
        if (isEmptyStream) {
            isDirectory = emptyFile[empty++] == 0;
        } else {
            while (folder < streams.folders.size() && inFolder >= streams.folders[folder].substreams) {
                ++folder;
                inFolder = 0;
                offset = 0;
            }
            if (folder >= streams.folders.size())
                return XADERR_FILETYPE;
            ++inFolder;
            placements_[i] = Placement{folder, offset, streams.substreamDigests[stream]};
            entry.size = streams.substreamSizes[stream++];
            offset += entry.size;
            if (streams.folders[folder].encrypted)
                entry.flags |= XADFIF_CRYPTED;
        }
        std::uint32_t attribute = hasAttributes.empty() || !hasAttributes[i] ? 0 : attributes[i];
        std::uint32_t mode;
        if (attribute & kAttributeUnixExtension) {
            mode = attribute >> 16;
            std::uint32_t type = mode & S_IFMT;
            if (type == S_IFLNK)
                return XADERR_FILETYPE;  // the target is the data: libarchive reads it
            if (type == S_IFDIR)
                isDirectory = true;
            else if (type != 0 && type != S_IFREG)
                entry.flags |= XADFIF_DEVICE;
        } else {
            // Only an empty stream that is no empty file is a directory;
            // the attribute says nothing to libarchive.
            mode = isDirectory ? 0777 : 0666;
            if (attribute & kAttributeReadOnly)
                mode &= ~0222u;
        }
        if (isDirectory) {
            entry.flags |= XADFIF_DIRECTORY;
            entry.size = 0;
            placements_[i] = Placement{};  // whatever stream it has is no file's data
        }
        entry.mode = mode & 07777;
        entry.sizeKnown = true;
        if (!hasTime.empty() && hasTime[i] && times[i] >= kFileTimeUnixEpoch) {
            const UnixTime time = FromFileTime(times[i]);
            entry.mtime = time.seconds;
            entry.mtimeNanos = time.nanos;
        }
        std::string_view name;
        if (!nameEnds.empty()) {
            std::size_t from = i == 0 ? 0 : nameEnds[i - 1];
            name = std::string_view(names).substr(from, nameEnds[i] - from);
        }
        directory_.Add(entry, name, LegacyCodePage::Latin1, name);
    }
    return XADERR_OK;
}

// The data of an archive with encrypted folders, decoded by our own coders,
// which libarchive cannot do. An entry's CRC is checked here, where a
// mismatch in an encrypted folder can be told for the wrong key it is.
class SevenZipReader final : public ArchiveReader {
public:
    SevenZipReader(Source& source, std::unique_ptr<sevenzip::Keys> keys, HeaderReader& header, Directory directory)
        : source_(source), keys_(std::move(keys)), header_(std::move(header.Header())),
          streams_(std::move(header.Streams())), placements_(std::move(header.Placements()))
    {
        directory_ = std::move(directory);
    }

    LONG Seek(std::uint32_t number) override;
    bool NeedsCrcCheck(std::uint32_t) override { return false; }
    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override;

private:
    // Reads up to `size` bytes of the open folder into the block buffer.
    long ReadFolder(std::size_t size, LONG* error);
    bool Encrypted() const { return streams_.folders[openFolder_].encrypted; }

    Source& source_;
    std::unique_ptr<sevenzip::Keys> keys_;
    std::vector<unsigned char> header_;
    StreamsInfo streams_;
    std::vector<Placement> placements_;
    std::unique_ptr<sevenzip::Stream> stream_;
    std::size_t openFolder_ = SIZE_MAX;
    std::uint64_t position_ = 0;  // in the open folder's stream
    const Placement* entry_ = nullptr;
    std::uint64_t left_ = 0;
    std::uint64_t done_ = 0;
    std::uint32_t crc_ = 0;
    bool checked_ = false;
    std::vector<unsigned char> block_ = std::vector<unsigned char>(1u << 16);
};

long SevenZipReader::ReadFolder(std::size_t size, LONG* error)
{
    long n = stream_->Read(block_.data(), std::min(size, block_.size()), error);
    if (n <= 0) {
        *error = DecodingError(n < 0 ? *error : XADERR_ILLEGALDATA, Encrypted());
        stream_.reset();  // the next entry starts the folder afresh
        return -1;
    }
    position_ += static_cast<std::uint64_t>(n);
    return n;
}

LONG SevenZipReader::Seek(std::uint32_t number)
{
    if (number == 0 || number > placements_.size())
        return XADERR_BADPARAMS;
    entry_ = &placements_[number - 1];
    left_ = directory_.entries[number - 1].size;
    done_ = 0;
    crc_ = 0;
    checked_ = false;
    if (entry_->folder == SIZE_MAX)
        return XADERR_OK;
    if (!stream_ || openFolder_ != entry_->folder || position_ > entry_->offset) {
        LONG error = XADERR_OK;
        source_.NewPass();
        openFolder_ = entry_->folder;
        position_ = 0;
        stream_ = sevenzip::OpenFolder(source_, streams_.folders[openFolder_], *keys_, &error);
        if (!stream_)
            return error;
    }
    // The entries before this one in a solid folder are decoded and dropped.
    while (position_ < entry_->offset) {
        LONG error = XADERR_OK;
        if (ReadFolder(static_cast<std::size_t>(std::min<std::uint64_t>(entry_->offset - position_, SIZE_MAX)),
                       &error) < 0)
            return error;
    }
    return XADERR_OK;
}

int SevenZipReader::ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
{
    if (!entry_ || entry_->folder == SIZE_MAX)
        return 0;
    if (left_ == 0) {
        if (!checked_ && entry_->digest.defined && crc_ != entry_->digest.crc) {
            *error = DecodingError(XADERR_CHECKSUM, Encrypted());
            return -1;
        }
        checked_ = true;
        return 0;
    }
    if (!stream_) {
        *error = XADERR_ILLEGALDATA;
        return -1;
    }
    long n = ReadFolder(static_cast<std::size_t>(std::min<std::uint64_t>(left_, SIZE_MAX)), error);
    if (n < 0)
        return -1;
    source_.NoteOutput();
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, block_.data(), static_cast<std::size_t>(n)));
    *data = block_.data();
    *size = static_cast<std::size_t>(n);
    *offset = done_;
    done_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    return 1;
}

// Reads the header; with `ownCoders` or encryption anywhere, the data comes
// from our own coders, else from libarchive, which is as fast and reads
// what our coders do not (zstd). A header we do not take goes wholly
// to libarchive unless `ownCoders`.
std::unique_ptr<ArchiveReader> OpenSevenZipWith(Source& source, const Password& password, bool ownCoders,
                                                LONG* error)
{
    Directory directory;
    auto keys = std::make_unique<sevenzip::Keys>(password);
    HeaderReader reader(source, *keys, directory);
    LONG result = reader.Read();
    if (result == XADERR_OK) {
        *error = XADERR_OK;
        const auto& folders = reader.Streams().folders;
        bool encrypted = reader.HeaderEncrypted() ||
                         std::any_of(folders.begin(), folders.end(), [](const Folder& f) { return f.encrypted; });
        if (encrypted || ownCoders)
            return std::make_unique<SevenZipReader>(source, std::move(keys), reader, std::move(directory));
        return ReadWithLibarchive(source, password, LibarchiveStream::Formats::SevenZip, std::move(directory));
    }
    if (result == XADERR_NOMEMORY || result == XADERR_PASSWORD || ownCoders) {
        *error = result;
        return nullptr;
    }
    source.NewPass();
    return OpenWithLibarchive(source, password, LibarchiveStream::Formats::SevenZip, {}, error);
}

std::unique_ptr<ArchiveReader> OpenSevenZip(Source& source, const Password& password, LONG* error)
{
    return OpenSevenZipWith(source, password, false, error);
}

bool RecogniseSevenZip(const unsigned char* head, std::size_t length, std::uint64_t)
{
    return length >= sizeof kSignature && std::memcmp(head, kSignature, sizeof kSignature) == 0;
}

}  // namespace

LONG ReadSevenZipDirectory(Source& source, Directory* directory)
{
    Directory read;
    sevenzip::Keys none{Password{}};
    HeaderReader reader(source, none, read);
    LONG result = reader.Read();
    if (result == XADERR_OK)
        *directory = std::move(read);
    return result;
}

LONG sevenzip::ReadFolders(Source& source, const Password& password, std::vector<unsigned char>* header,
                          std::vector<FolderLayout>* folders)
{
    Directory directory;
    Keys keys(password);
    HeaderReader reader(source, keys, directory);
    LONG result = reader.Read();
    if (result != XADERR_OK)
        return result;
    *header = std::move(reader.Header());
    folders->assign(reader.Streams().folders.begin(), reader.Streams().folders.end());
    return XADERR_OK;
}

std::unique_ptr<ArchiveReader> OpenSevenZipDecoding(Source& source, const Password& password, LONG* error)
{
    return OpenSevenZipWith(source, password, true, error);
}

const FormatClient kSevenZipClient = {"7z", &RecogniseSevenZip, &OpenSevenZip};

}  // namespace xad
