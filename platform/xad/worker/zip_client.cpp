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
#include "xad/xadmaster.h"

namespace xad {
namespace {

constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::uint64_t kMaxCentralDirectory = std::uint64_t{1} << 30;
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostMac = 19;


bool Signature(const unsigned char* p, unsigned char a, unsigned char b)
{
    return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

struct ZipRecord {
    std::uint64_t offset;      // of the local header in the file
    std::uint64_t compressed;  // bytes of data after the local header
    std::uint32_t crc;         // from the central directory
};

constexpr std::uint16_t kMethodWinZipAes = 99;

class ZipReader : public ArchiveReader {
public:
    ZipReader(Source& source, const Password& password) : source_(source), password_(password) {}

    // XADERR_OK, or XADERR_FILETYPE when the central directory is not usable.
    LONG ReadCentralDirectory();

    LONG Seek(std::uint32_t number) override;
    bool NeedsCrcCheck(std::uint32_t number) override;
    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override;

private:
    bool FindEnd(std::uint64_t* cdOffset, std::uint64_t* cdSize, std::uint64_t* cdEnd);
    bool ParseEntry(const unsigned char* p, std::size_t available, std::size_t* used, DosTimes& times);
    LONG OpenAt(std::size_t index);
    bool NextMatches(std::size_t index);

    Source& source_;
    Password password_;
    std::vector<ZipRecord> records_;
    std::vector<std::uint32_t> order_;  // entry indexes by local header offset
    std::vector<std::uint32_t> rank_;   // position of each entry in order_
    std::unique_ptr<LibarchiveStream> stream_;
    std::int64_t streamRank_ = -1;      // rank of the entry the stream is positioned on
    bool noData_ = true;                // the entry positioned on has no data to read
    bool encrypted_ = false;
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
            if (Le16(p + 4) != 0 || Le16(p + 6) != 0)
                return false;  // several volumes
            std::uint64_t eocdPos = tailStart + i;
            *cdSize = Le32(p + 12);
            *cdOffset = Le32(p + 16);
            *cdEnd = eocdPos;
            if (i >= 20 && Signature(p - 20, 6, 7)) {
                std::uint64_t eocd64 = Le64(p - 20 + 8);
                unsigned char record[56];
                if (eocd64 >= eocdPos || !source_.ReadExact(record, sizeof record, eocd64) ||
                    !Signature(record, 6, 6))
                    return false;
                *cdSize = Le64(record + 40);
                *cdOffset = Le64(record + 48);
                *cdEnd = eocd64;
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
    std::size_t total = kCentralHeaderSize + nameLength + extraLength + commentLength;
    if (total > available)
        return false;
    std::string_view raw(reinterpret_cast<const char*>(p + kCentralHeaderSize), nameLength);

    WorkerEntry entry;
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
            if (offset == 0xFFFFFFFFu && next + 8 <= length)
                offset = Le64(field + next);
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
    directory_.Add(entry, source, LegacyCodePage::Cp437, raw);
    records_.push_back(ZipRecord{offset, compressed, Le32(p + 16)});
    *used = total;
    return true;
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
    return XADERR_OK;
}

// True when the stream's next local header is the entry at `index`.
bool ZipReader::NextMatches(std::size_t index)
{
    archive_entry* e = nullptr;
    int r = archive_read_next_header(stream_->Handle(), &e);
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
    int r = archive_read_next_header(stream_->Handle(), &e);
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
    noData_ = true;
    if (directory_.entries[index].flags & (XADFIF_DIRECTORY | XADFIF_DEVICE))
        return XADERR_OK;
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
    int r = stream_->ReadBlock(data, size, offset, error, encrypted_);
    if (r < 0) {
        noData_ = true;
        streamRank_ = -1;  // the stream may be anywhere now: open afresh next time
    }
    return r;
}

// libarchive checks the data against the CRC of the local header or of the
// data descriptor; only when that differs from the central directory's is
// a second check needed.
bool ZipReader::NeedsCrcCheck(std::uint32_t number)
{
    if (number == 0 || number > records_.size())
        return true;
    const ZipRecord& record = records_[number - 1];
    unsigned char local[30];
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
