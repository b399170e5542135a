// Zip and the formats built on it (OpenDocument): the directory comes from
// the central directory, read here directly, which is what a zip lister
// reads; the data comes from libarchive's streaming reader started at the
// entry's local header. Entries are numbered in central directory order.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "xad/detail/bytes.h"
#include "xad/detail/clients.h"
#include "xad/detail/header_times.h"
#include "xad/detail/names.h"
#include "xad/detail/zip_entry_decoder.h"
#include "xad/detail/zip_strong_crypt.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint64_t kMaxCentralDirectory = std::uint64_t{1} << 30;
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagLzmaEndMarker = 1u << 1;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostMac = 19;
constexpr std::uint16_t kMethodStored = zipmethod::kStored;
constexpr std::uint16_t kMethodDeflate = zipmethod::kDeflate;
constexpr std::uint16_t kMethodWinZipAes = zipmethod::kWinZipAes;

// Writers without zip64 keep only the low 32 bits of larger sizes.
constexpr std::uint64_t kSizeWrap = std::uint64_t{1} << 32;
// Deflate yields at most 258 bytes for every two bits.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// A data descriptor after stored data: signature, CRC and two 64-bit sizes
// at the most.
constexpr std::uint64_t kMaxDescriptor = 24;

bool Signature(const unsigned char* p, unsigned char a, unsigned char b)
{
    return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

struct ZipRecord {
    std::uint64_t offset;      // of the local header in the file
    std::uint64_t compressed;  // bytes of data after the local header
    std::uint32_t crc;         // from the central directory
    std::uint16_t method;
    bool sizes32;              // the sizes are the 32-bit fields, without zip64's
    bool sizeWraps = false;    // the data's own end decides its size, agreeing with it modulo 2^32
    std::uint64_t directAt = 0;  // stored data read here, not through libarchive: where it begins
    std::optional<WinZipAesField> aes;  // for a WinZip AES entry
    bool decodeHere = false;   // decoded by ZipDataDecoder, not libarchive
    bool lzmaEndMarker = false;
    std::optional<ZipStrongField> strongField{};  // the 0x0017 field
    bool strong = false;       // under PKWARE's strong encryption, decrypted here
};

class ZipReader : public ArchiveReader {
public:
    ZipReader(Source& source, const Password& password)
        : source_(source), password_(password), volumes_(source.Volumes())
    {
    }

    // XADERR_OK, or XADERR_FILETYPE when the central directory is not usable.
    LONG ReadCentralDirectory();

    LONG Seek(std::uint32_t number) override;
    bool NeedsCrcCheck(std::uint32_t number) override;
    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override;

private:
    bool FindEnd(std::uint64_t* cdOffset, std::uint64_t* cdSize, std::uint64_t* cdEnd);
    LONG Place(std::uint32_t disk, std::uint64_t* offset) const;
    bool ReachesMissing(std::uint64_t from, std::uint64_t length) const;
    bool ParseEntry(const unsigned char* p, std::size_t available, std::size_t* used, DosTimes& times);
    void CheckLayout(std::uint64_t cdOffset);
    void Refuse(std::uint32_t index);
    void AllowWrappedSize(std::size_t rank, std::uint64_t bound);
    void MeasureStored(ZipRecord& record, WorkerEntry& entry, std::uint64_t bound);
    LONG OpenAt(std::size_t index);
    bool NextMatches(std::size_t index);
    int ReadDirect(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error);
    LONG StartDecoder(const ZipRecord& record, const WorkerEntry& entry);
    static void ChooseDecoder(ZipRecord& record, WorkerEntry& entry, std::uint16_t flags);

    Source& source_;
    Password password_;
    // A set's volumes, which its disk numbers count; a single file's disk
    // numbers are not looked at.
    std::vector<Volume> volumes_;
    std::vector<ZipRecord> records_;
    std::vector<std::uint32_t> order_;  // entry indexes by local header offset
    std::vector<std::uint32_t> rank_;   // position of each entry in order_
    std::unique_ptr<LibarchiveStream> stream_;
    std::int64_t streamRank_ = -1;      // rank of the entry the stream is positioned on
    bool noData_ = true;                // the entry positioned on has no data to read
    bool encrypted_ = false;
    // The entry positioned on: what its size must agree with, the bytes
    // yielded so far, and for data read directly, a buffer for it.
    const ZipRecord* current_ = nullptr;
    std::uint64_t declared_ = 0;
    std::uint64_t yielded_ = 0;
    std::vector<unsigned char> direct_;
    std::unique_ptr<ZipDataDecoder> decoder_;
};

bool ZipReader::FindEnd(std::uint64_t* cdOffset, std::uint64_t* cdSize, std::uint64_t* cdEnd)
{
    std::uint64_t size = source_.Size();
    if (size < kEocdSize)
        return false;
    // Most archives have no comment: a short look at the end finds the end
    // record, and only when it does not is the longest tail read.
    constexpr std::size_t kShortTail = 1024;
    const std::size_t longest = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEocdSize + kMaxComment + 20));
    std::vector<unsigned char> tail(std::min(longest, kShortTail));
    for (;;) {
        const std::size_t tailLength = tail.size();
        const std::uint64_t tailStart = size - tailLength;
        if (!source_.ReadExact(tail.data(), tailLength, tailStart))
            return false;
        for (std::size_t i = tailLength - kEocdSize + 1; i-- > 0;) {
            const unsigned char* p = tail.data() + i;
            if (!Signature(p, 5, 6))
                continue;
            if (i < 20 && tailLength < longest)
                break;  // a zip64 locator may lie just before: look further
            if (volumes_.size() == 1 && (Le16(p + 4) != 0 || Le16(p + 6) != 0))
                return false;  // several volumes, and none of the others here
            std::uint64_t eocdPos = tailStart + i;
            *cdSize = Le32(p + 12);
            *cdOffset = Le32(p + 16);
            *cdEnd = eocdPos;
            if (i < 20 || !Signature(p - 20, 6, 7)) {
                if (Place(Le16(p + 6), cdOffset) != XADERR_OK)
                    return false;
                // Without zip64 an offset past 4 GiB keeps its low 32 bits;
                // the directory ends where the end record begins.
                if (*cdSize <= eocdPos && (eocdPos - *cdSize) % kSizeWrap == *cdOffset % kSizeWrap)
                    *cdOffset = eocdPos - *cdSize;
            } else {
                std::uint64_t eocd64 = Le64(p - 20 + 8);
                unsigned char record[56];
                if (Place(Le32(p - 20 + 4), &eocd64) != XADERR_OK || eocd64 >= eocdPos ||
                    !source_.ReadExact(record, sizeof record, eocd64) || !Signature(record, 6, 6))
                    return false;
                *cdSize = Le64(record + 40);
                *cdOffset = Le64(record + 48);
                *cdEnd = eocd64;
                if (Place(Le32(record + 20), cdOffset) != XADERR_OK)
                    return false;
            }
            return *cdOffset <= *cdEnd && *cdSize <= *cdEnd - *cdOffset;
        }
        if (tailLength == longest)
            return false;
        tail.resize(longest);
    }
}

bool ZipReader::ParseEntry(const unsigned char* p, std::size_t available, std::size_t* used, DosTimes& times)
{
    if (available < kCentralHeaderSize || !Signature(p, 1, 2))
        return false;
    unsigned host = Le16(p + 4) >> 8;
    std::uint16_t flags = Le16(p + 8);
    std::uint16_t dosTime = Le16(p + 12);
    std::uint16_t dosDate = Le16(p + 14);
    std::uint64_t compressed = Le32(p + 20);
    std::uint64_t uncompressed = Le32(p + 24);
    std::size_t nameLength = Le16(p + 28);
    std::size_t extraLength = Le16(p + 30);
    std::size_t commentLength = Le16(p + 32);
    std::uint32_t external = Le32(p + 38);
    std::uint64_t offset = Le32(p + 42);
    std::uint32_t disk = Le16(p + 34);
    std::size_t total = kCentralHeaderSize + nameLength + extraLength + commentLength;
    if (total > available)
        return false;
    std::string_view raw(reinterpret_cast<const char*>(p + kCentralHeaderSize), nameLength);

    WorkerEntry entry;
    std::optional<WinZipAesField> aes;
    std::optional<ZipStrongField> strong;
    std::string_view unicodeName;
    bool haveTime = false;
    const unsigned char* extra = p + kCentralHeaderSize + nameLength;
    for (std::size_t at = 0; at + 4 <= extraLength;) {
        std::uint16_t id = Le16(extra + at);
        std::size_t length = Le16(extra + at + 2);
        const unsigned char* field = extra + at + 4;
        if (at + 4 + length > extraLength)
            break;
        if (id == 0x0001) {
            // Zip64: the 64-bit values of the fields that hold all ones, in order.
            std::size_t next = 0;
            if (uncompressed == 0xFFFFFFFFu && next + 8 <= length) {
                uncompressed = Le64(field + next);
                next += 8;
            }
            if (compressed == 0xFFFFFFFFu && next + 8 <= length) {
                compressed = Le64(field + next);
                next += 8;
            }
            if (offset == 0xFFFFFFFFu && next + 8 <= length) {
                offset = Le64(field + next);
                next += 8;
            }
            if (disk == 0xFFFFu && next + 4 <= length)
                disk = Le32(field + next);
        } else if (id == 0x9901) {
            aes = ParseWinZipAesField(field, length);
        } else if (id == 0x0017) {
            strong = ParseZipStrongField(field, length);
        } else if (id == 0x5455 && length >= 5 && (field[0] & 1) && !haveTime) {
            entry.mtime = static_cast<std::int32_t>(Le32(field + 1));
            haveTime = true;
        } else if (id == 0x000A && length >= 32 && Le16(field + 4) == 1 && Le16(field + 6) >= 24) {
            // NTFS times: 100 ns ticks since 1601.
            const UnixTime time = FromFileTime(Le64(field + 8));
            entry.mtime = time.seconds;
            entry.mtimeNanos = time.nanos;
            haveTime = true;
        } else if (id == 0x7075 && length >= 5 && field[0] == 1) {
            // Info-ZIP Unicode path: valid only for the name it was made for.
            auto crc = static_cast<std::uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
            if (Le32(field + 1) == crc)
                unicodeName = std::string_view(reinterpret_cast<const char*>(field + 5), length - 5);
        }
        at += 4 + length;
    }
    if (!haveTime)
        entry.mtime = times.Convert(dosDate, dosTime);

    // A name flagged as UTF-8 is valid UTF-8 and kept as it is by the same
    // rule that keeps valid UTF-8 without the flag; anything else is CP437.
    std::string_view source = raw;
    if (!unicodeName.empty() && IsValidUtf8(unicodeName) && unicodeName.find('\0') == std::string_view::npos)
        source = unicodeName;

    std::uint32_t unixMode = external >> 16;
    bool directory = !raw.empty() && raw.back() == '/';
    std::uint32_t type = 0;
    if ((host == kHostUnix || host == kHostMac) && unixMode != 0) {
        type = unixMode & S_IFMT;
        entry.mode = unixMode & 07777;
    } else {
        directory = directory || (external & 0x10);
        entry.mode = directory ? 0755 : ((external & 0x01) ? 0444 : 0644);
    }
    if (type == S_IFDIR)
        directory = true;
    if (directory) {
        entry.flags |= XADFIF_DIRECTORY;
    } else if (type == S_IFLNK) {
        entry.flags |= XADFIF_LINK;
    } else if (type != 0 && type != S_IFREG) {
        entry.flags |= XADFIF_DEVICE;
    } else {
        entry.size = uncompressed;
        entry.sizeKnown = true;
    }
    if (flags & kFlagEncrypted)
        entry.flags |= XADFIF_CRYPTED;
    // libarchive's streaming reader checks the data against the local
    // header only; the central directory's CRC is checked as well where they
    // differ. WinZip AES entries store none.
    if (Le16(p + 10) != kMethodWinZipAes && !directory) {
        entry.crc32 = Le32(p + 16);
        entry.hasCrc32 = true;
    }
    // A set's entry on a volume that is missing, or reaching into one,
    // fails; the others read on.
    LONG placed = Place(disk, &offset);
    if (placed == XADERR_OK && ReachesMissing(offset, kLocalHeaderSize + nameLength + extraLength + compressed))
        placed = XADERR_OPENFILE;
    ZipRecord record{offset, compressed, Le32(p + 16), Le16(p + 10), Le32(p + 24) != 0xFFFFFFFFu, false, 0, aes};
    record.strongField = strong;
    if (!directory)
        ChooseDecoder(record, entry, flags);
    if (placed != XADERR_OK) {
        entry.refusal = placed;
        directory_.archiveFlags |= XADAIF_DAMAGED;
    }
    directory_.Add(entry, source, LegacyCodePage::Cp437, raw);
    records_.push_back(record);
    *used = total;
    return true;
}

// Where `offset` on volume `disk` of a set lies in the source:
// XADERR_OPENFILE where that volume is missing, XADERR_ILLEGALDATA where
// the set has no such volume or it is shorter.
LONG ZipReader::Place(std::uint32_t disk, std::uint64_t* offset) const
{
    if (volumes_.size() == 1)
        return XADERR_OK;
    if (disk >= volumes_.size() || *offset > volumes_[disk].size)
        return XADERR_ILLEGALDATA;
    if (volumes_[disk].missing)
        return XADERR_OPENFILE;
    *offset += volumes_[disk].start;
    return XADERR_OK;
}

bool ZipReader::ReachesMissing(std::uint64_t from, std::uint64_t length) const
{
    const std::uint64_t to = SaturatingAdd(from, length);
    return std::any_of(volumes_.begin(), volumes_.end(), [&](const Volume& v) {
        return v.missing && from < v.start + v.size && v.start < to;
    });
}

// WinZip AES entries are decrypted here: libarchive does so for stored and
// deflated data only, and yields garbage for the rest. AES over a method
// without a decoder here is refused rather than handed on.
void ZipReader::ChooseDecoder(ZipRecord& record, WorkerEntry& entry, std::uint16_t flags)
{
    record.lzmaEndMarker = (flags & kFlagLzmaEndMarker) != 0;
    if ((flags & kFlagEncrypted) && (flags & kFlagStrongEncryption) && record.method != kMethodWinZipAes) {
        // PKWARE's strong encryption, which libarchive does not decrypt:
        // AES with a password is decrypted here; certificates, other
        // ciphers and methods without a decoder here are refused.
        record.aes.reset();
        if (!DecodesZipMethod(record.method) || (record.strongField && !DecryptsZipStrong(*record.strongField))) {
            entry.refusal = XADERR_NOTSUPPORTED;
            return;
        }
        record.strong = true;
        record.decodeHere = true;
        return;
    }
    if (record.method == kMethodWinZipAes) {
        if (!record.aes || !DecodesZipMethod(record.aes->method)) {
            entry.refusal = XADERR_NOTSUPPORTED;
            return;
        }
        record.decodeHere = true;
        // AE-1 keeps the CRC of the plain data; AE-2 leaves it zero.
        if (record.aes->version == 1) {
            entry.crc32 = record.crc;
            entry.hasCrc32 = true;
        }
    }
}

LONG ZipReader::ReadCentralDirectory()
{
    std::uint64_t cdOffset = 0, cdSize = 0, cdEnd = 0;
    if (!FindEnd(&cdOffset, &cdSize, &cdEnd) || cdSize > kMaxCentralDirectory)
        return XADERR_FILETYPE;
    std::vector<unsigned char> cd(static_cast<std::size_t>(cdSize));
    if (cdSize > 0 && !source_.ReadExact(cd.data(), cd.size(), cdOffset))
        return XADERR_FILETYPE;
    DosTimes times;
    std::size_t at = 0;
    while (at < cd.size()) {
        if (directory_.entries.size() >= kMaxEntries)
            return XADERR_NOMEMORY;
        std::size_t used = 0;
        if (cd.size() - at >= 4 && Signature(cd.data() + at, 5, 5)) {
            at = cd.size();  // the digital signature closes the directory
            break;
        }
        if (!ParseEntry(cd.data() + at, cd.size() - at, &used, times))
            break;
        at += used;
        // The directory was read at once: a long one's entries count as
        // progress while they are taken in.
        if (directory_.entries.size() % 4096 == 0)
            source_.NoteOutput();
    }
    if (at < cd.size()) {
        if (directory_.entries.empty())
            return XADERR_FILETYPE;
        directory_.archiveFlags |= XADAIF_DAMAGED;
    }
    order_.resize(records_.size());
    std::iota(order_.begin(), order_.end(), 0u);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return records_[a].offset < records_[b].offset; });
    rank_.resize(records_.size());
    for (std::uint32_t r = 0; r < order_.size(); ++r)
        rank_[order_[r]] = r;
    CheckLayout(cdOffset);
    return XADERR_OK;
}

// Real archives lay out each entry's data (its local header through its
// compressed data) after the one before and ahead of the central directory.
// Entries whose data overlaps another's or the central directory are listed
// but refused: many entries over the same data is how a small file is made
// to write gigabytes. The same pass finds the few entries with room for
// 4 GiB before whatever follows them.
void ZipReader::CheckLayout(std::uint64_t cdOffset)
{
    // Less room than this holds no 4 GiB, stored or deflated.
    constexpr std::uint64_t kLeastRoom = kSizeWrap / kMaxDeflateRatio;
    std::uint64_t reach = 0;         // the furthest end of the data before
    std::uint32_t furthest = 0;      // the entry whose data ends there
    std::uint64_t previous = 0;      // the offset of the entry before
    std::vector<std::size_t> roomy;  // by rank
    for (std::size_t r = 0; r < order_.size(); ++r) {
        const std::uint32_t index = order_[r];
        const ZipRecord& record = records_[index];
        const std::uint64_t end = SaturatingAdd(SaturatingAdd(record.offset, kLocalHeaderSize), record.compressed);
        if (r > 0 && record.offset < reach) {
            Refuse(index);
            Refuse(furthest);
        }
        if (end > cdOffset)
            Refuse(index);
        if (end > reach) {
            reach = end;
            furthest = index;
        }
        if (r > 0 && record.offset - previous >= kLeastRoom)
            roomy.push_back(r - 1);
        previous = record.offset;
    }
    if (!order_.empty() && cdOffset >= previous && cdOffset - previous >= kLeastRoom)
        roomy.push_back(order_.size() - 1);
    for (std::size_t r : roomy)
        AllowWrappedSize(r, r + 1 < order_.size() ? records_[order_[r + 1]].offset : cdOffset);
}

void ZipReader::Refuse(std::uint32_t index)
{
    directory_.entries[index].refusal = XADERR_ILLEGALDATA;
    directory_.archiveFlags |= XADAIF_DAMAGED;
}

// Sizes of 4 GiB and more that a writer without zip64 stored modulo 2^32:
// where the room up to `bound`, the next local header or the central
// directory, could hold such an entry, stored data is measured by that
// room, and a deflate stream's own end decides its size.
void ZipReader::AllowWrappedSize(std::size_t rank, std::uint64_t bound)
{
    const std::uint32_t index = order_[rank];
    ZipRecord& record = records_[index];
    WorkerEntry& entry = directory_.entries[index];
    if (!record.sizes32 || !entry.sizeKnown || entry.refusal != XADERR_OK)
        return;
    const std::uint64_t room = bound - record.offset;
    if (record.method == kMethodDeflate && room >= (entry.size + kSizeWrap) / kMaxDeflateRatio) {
        // The size is checked when the stream ends, modulo 2^32.
        record.sizeWraps = true;
        entry.sizeKnown = false;
    } else if (record.method == kMethodStored && !(entry.flags & XADFIF_CRYPTED) && room >= entry.size + kSizeWrap) {
        MeasureStored(record, entry, bound);
    }
}

// Stored data whose room holds its declared size plus multiples of 4 GiB,
// and at most a data descriptor more, is that large; it is read directly.
void ZipReader::MeasureStored(ZipRecord& record, WorkerEntry& entry, std::uint64_t bound)
{
    unsigned char local[kLocalHeaderSize];
    if (!source_.ReadExact(local, sizeof local, record.offset) || !Signature(local, 3, 4))
        return;
    const std::uint64_t at = record.offset + kLocalHeaderSize + Le16(local + 26) + Le16(local + 28);
    if (at > bound || bound - at < entry.size)
        return;
    const std::uint64_t span = bound - at;
    const std::uint64_t size = entry.size + (span - entry.size) / kSizeWrap * kSizeWrap;
    if (size == entry.size || span - size > kMaxDescriptor)
        return;
    entry.size = size;
    record.compressed = size;
    record.directAt = at;
}

// True when the stream's next local header is the entry at `index`.
bool ZipReader::NextMatches(std::size_t index)
{
    archive_entry* e = nullptr;
    int r = ReadNextHeader(stream_->Handle(), &e);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
        return false;
    const char* path = archive_entry_pathname(e);
    std::string got = path ? path : "";
    const WorkerEntry& want = directory_.entries[index];
    if (got != directory_.RawName(want) && ShapeName(got, want.flags & XADFIF_DIRECTORY) != directory_.Name(want))
        return false;
    encrypted_ = archive_entry_is_data_encrypted(e);
    return true;
}

LONG ZipReader::OpenAt(std::size_t index)
{
    stream_.reset();
    streamRank_ = -1;
    source_.NewPass();
    // The window runs to the end of the file: the streaming reader looks a
    // little past the last entry's data for its descriptor, and stops at the
    // central directory by itself.
    stream_ = std::make_unique<LibarchiveStream>(source_, records_[index].offset, source_.Size(),
                                                 LibarchiveStream::Formats::ZipStreaming, password_);
    if (stream_->Open() != XADERR_OK) {
        stream_.reset();
        return XADERR_ILLEGALDATA;
    }
    // The window starts at this entry's own local header, so the first
    // header read is this entry whatever name it carries.
    archive_entry* e = nullptr;
    int r = ReadNextHeader(stream_->Handle(), &e);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        LONG error = stream_->Error(XADERR_ILLEGALDATA, false);
        stream_.reset();
        return error;
    }
    encrypted_ = archive_entry_is_data_encrypted(e);
    streamRank_ = rank_[index];
    return XADERR_OK;
}

LONG ZipReader::Seek(std::uint32_t number)
{
    if (number == 0 || number > records_.size())
        return XADERR_ENTRYNUMBER;
    std::size_t index = number - 1;
    const WorkerEntry& entry = directory_.entries[index];
    noData_ = true;
    current_ = &records_[index];
    declared_ = entry.size;
    yielded_ = 0;
    if (entry.refusal != XADERR_OK)
        return entry.refusal;
    if (entry.flags & (XADFIF_DIRECTORY | XADFIF_DEVICE))
        return XADERR_OK;
    decoder_.reset();
    if (current_->directAt != 0) {
        noData_ = false;
        return XADERR_OK;
    }
    if (current_->decodeHere) {
        LONG result = StartDecoder(*current_, entry);
        if (result != XADERR_OK)
            return result;
        noData_ = false;
        return XADERR_OK;
    }
    std::int64_t target = rank_[index];
    bool forward = false;
    if (stream_ && streamRank_ >= 0 && target > streamRank_) {
        forward = true;
        while (streamRank_ < target) {
            if (!NextMatches(order_[static_cast<std::size_t>(streamRank_ + 1)])) {
                forward = false;
                break;
            }
            ++streamRank_;
        }
    }
    if (!forward) {
        LONG result = OpenAt(index);
        if (result != XADERR_OK)
            return result;
    }
    noData_ = false;
    return XADERR_OK;
}

int ZipReader::ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
{
    if (noData_)
        return 0;
    if (current_->directAt != 0)
        return ReadDirect(data, size, offset, error);
    if (decoder_) {
        int r = decoder_->ReadBlock(data, size, offset, error);
        if (r < 0)
            noData_ = true;
        return r;
    }
    int r = stream_->ReadBlock(data, size, offset, error, encrypted_);
    if (r > 0)
        yielded_ = *offset + *size;
    if (r == 0 && current_->sizeWraps && yielded_ % kSizeWrap != declared_ % kSizeWrap) {
        *error = XADERR_DECRUNCH;
        r = -1;
    }
    if (r < 0) {
        noData_ = true;
        streamRank_ = -1;  // the stream may be anywhere now: open afresh next time
    }
    return r;
}

LONG ZipReader::StartDecoder(const ZipRecord& record, const WorkerEntry& entry)
{
    unsigned char local[kLocalHeaderSize];
    if (!source_.ReadExact(local, sizeof local, record.offset) || !Signature(local, 3, 4))
        return XADERR_ILLEGALDATA;
    const std::uint64_t at = record.offset + kLocalHeaderSize + Le16(local + 26) + Le16(local + 28);
    if (at > source_.Size() || source_.Size() - at < record.compressed)
        return XADERR_ILLEGALDATA;
    const std::uint16_t method = record.aes ? record.aes->method : record.method;
    auto decoder = std::make_unique<ZipDataDecoder>(source_, at, record.compressed, method, entry.size,
                                                    record.lzmaEndMarker, entry.hasCrc32 ? record.crc : 0);
    if (record.aes || record.strong) {
        if (!password_.given)
            return XADERR_PASSWORD;
        LONG result = record.strong ? decoder->DecryptStrong(password_.text)
                                    : decoder->Decrypt(*record.aes, password_.text);
        if (result != XADERR_OK)
            return result;
    }
    decoder_ = std::move(decoder);
    return XADERR_OK;
}

int ZipReader::ReadDirect(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
{
    constexpr std::size_t kBlock = 256 * 1024;
    if (yielded_ >= current_->compressed)
        return 0;
    direct_.resize(kBlock);
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, current_->compressed - yielded_));
    if (!source_.ReadExact(direct_.data(), length, current_->directAt + yielded_)) {
        *error = XADERR_INPUT;
        noData_ = true;
        return -1;
    }
    *data = direct_.data();
    *size = length;
    *offset = yielded_;
    yielded_ += length;
    source_.NoteOutput();
    return 1;
}

// libarchive checks the data against the CRC of the local header or of the
// data descriptor; only when that differs from the central directory's is
// a second check needed.
bool ZipReader::NeedsCrcCheck(std::uint32_t number)
{
    if (number == 0 || number > records_.size())
        return true;
    const ZipRecord& record = records_[number - 1];
    if (record.directAt != 0 || record.decodeHere)
        return true;  // read here, checked by no one else
    unsigned char local[kLocalHeaderSize];
    if (!source_.ReadExact(local, sizeof local, record.offset) || !Signature(local, 3, 4))
        return true;
    std::uint16_t flags = Le16(local + 6);
    if (!(flags & 0x0008))
        return Le32(local + 14) != record.crc;
    std::uint64_t descriptor = record.offset + sizeof local + Le16(local + 26) + Le16(local + 28) + record.compressed;
    unsigned char tail[8];
    if (!source_.ReadExact(tail, sizeof tail, descriptor))
        return true;
    // The descriptor's signature is optional.
    std::uint32_t crc = Signature(tail, 7, 8) ? Le32(tail + 4) : Le32(tail);
    return crc != record.crc;
}

bool RecogniseZip(const unsigned char* head, std::size_t length, std::uint64_t)
{
    if (length < 4)
        return false;
    if (Signature(head, 3, 4) || Signature(head, 5, 6))
        return true;
    // The first volume of a set, after its marker.
    if (length >= 8 && Signature(head, 7, 8) && Signature(head + 4, 3, 4))
        return true;
    // A spanning marker before the first local header.
    return length >= 8 && head[0] == 'P' && head[1] == 'K' && head[2] == '0' && head[3] == '0' &&
           Signature(head + 4, 3, 4);
}

std::unique_ptr<ArchiveReader> OpenZip(Source& source, const Password& password, LONG* error)
{
    auto reader = std::make_unique<ZipReader>(source, password);
    *error = reader->ReadCentralDirectory();
    if (*error != XADERR_OK)
        return nullptr;
    return reader;
}

}  // namespace

const FormatClient kZipClient = {"zip", &RecogniseZip, &OpenZip};

}  // namespace xad
