// Amiga LZX archives: an info header of 10 bytes ("LZX", then its flags),
// then for each entry a header of 31 bytes followed by its name and comment.
// Entries come in groups: the packed data of a group follows its last
// header, the only one of the group that states a packed size, and holds the
// entries' bytes one after the other. Every header carries the CRC-32 of
// itself (its own field read as zero) with its name and comment; every entry
// the CRC-32 of its unpacked bytes.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "xad/detail/bytes.h"
#include "xad/detail/clients.h"
#include "xad/detail/lzx_decoder.h"
#include "xad/detail/names.h"
#include "xad/xadmaster.h"

namespace xad {

namespace {

constexpr std::size_t kInfoSize = 10;
constexpr std::size_t kInfoFlags = 3;
// Its flags: damage protection and locking in the low bits, room for two
// more. Text that merely begins with "LZX" has a printable character here.
constexpr unsigned kInfoFlagBits = 0x0F;

constexpr std::size_t kHeaderSize = 31;
constexpr std::size_t kAttributes = 0;
constexpr std::size_t kUnpacked = 2;
constexpr std::size_t kPacked = 6;
constexpr std::size_t kPackMode = 11;
constexpr std::size_t kFlags = 12;
constexpr std::size_t kCommentLength = 14;
constexpr std::size_t kDate = 18;
constexpr std::size_t kDataCrc = 22;
constexpr std::size_t kHeaderCrc = 26;
constexpr std::size_t kNameLength = 30;

constexpr unsigned kMerged = 0x01;  // the entry's data lies in the group of the headers after it
constexpr unsigned char kStored = 0;
constexpr unsigned char kNormal = 2;

// Protection bits as LZX stores them: read and write set where allowed
// (the reverse of the Amiga's own owner bits), the script bit set on
// scripts the shell runs.
constexpr unsigned kReadable = 0x01;
constexpr unsigned kWritable = 0x02;
constexpr unsigned kScript = 0x40;

constexpr std::size_t kBlock = 64 * 1024;

// Where an entry's bytes are: in its group's packed data, after `skip`
// unpacked bytes of the entries before it.
struct Place {
    std::uint64_t dataAt = 0;
    std::uint64_t packed = 0;
    std::uint64_t skip = 0;
    std::uint32_t group = 0;  // the index of the group's first entry
    unsigned char mode = 0;   // the group's pack mode
};

// Where the walk over the headers ended.
enum class WalkEnd { Complete, Damaged, NoMemory, InputError };

// The Amiga's packed date, read as local time: day, month - 1, years since
// 1970, hour, minute, second, from the top bit down.
std::int64_t AmigaDate(std::uint32_t v)
{
    std::tm tm{};
    tm.tm_mday = static_cast<int>(v >> 27);
    tm.tm_mon = static_cast<int>((v >> 23) & 15);
    tm.tm_year = 70 + static_cast<int>((v >> 17) & 63);
    tm.tm_hour = static_cast<int>((v >> 12) & 31);
    tm.tm_min = static_cast<int>((v >> 6) & 63);
    tm.tm_sec = static_cast<int>(v & 63);
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// Permission bits: the owner always reads and writes what is unpacked;
// group and others as the entry's read and write bits say; a script is
// executable by whoever reads it. Never a set-id bit.
std::uint32_t ModeOf(unsigned attributes, bool directory)
{
    if (directory)
        return 0777;
    std::uint32_t mode = 0600;
    if (attributes & kReadable)
        mode |= 0044;
    if (attributes & kWritable)
        mode |= 0022;
    if (attributes & kScript)
        mode |= ((mode & 0444) >> 2);
    return mode;
}

std::uint32_t HeaderCrc(const unsigned char* header, const unsigned char* texts, std::size_t textLength)
{
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    uLong crc = crc32(0, header, kHeaderCrc);
    crc = crc32(crc, zeros, 4);
    crc = crc32(crc, header + kHeaderCrc + 4, kHeaderSize - kHeaderCrc - 4);
    if (textLength > 0)  // zlib reads a null buffer as a request for the initial value
        crc = crc32(crc, texts, static_cast<uInt>(textLength));
    return static_cast<std::uint32_t>(crc);
}

class LzxReader : public ArchiveReader {
public:
    explicit LzxReader(Source& source) : source_(source), block_(kBlock) {}

    WalkEnd Walk();
    LONG Seek(std::uint32_t number) override;
    bool NeedsCrcCheck(std::uint32_t) override { return false; }  // ReadBlock checks it
    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override;

private:
    WalkEnd ReadHeader(std::uint64_t* at);
    void AddEntry(const unsigned char* header, std::string_view name);
    bool CloseGroup(std::uint64_t dataAt, std::uint64_t packed, unsigned char mode);
    void RefusePending();
    LONG StartDecoder(const Place& place);
    long ReadPacked(unsigned char* buffer, std::size_t size);
    int Fail(LONG* error, LONG code);

    Source& source_;
    std::vector<Place> places_;          // one for each entry
    std::vector<std::uint32_t> pending_;  // entries whose group's data is still to come
    std::vector<unsigned char> texts_;

    // The entry positioned on.
    const WorkerEntry* entry_ = nullptr;
    const Place* place_ = nullptr;
    std::uint64_t done_ = 0;
    uLong crc_ = 0;
    bool reading_ = false;
    std::vector<unsigned char> block_;

    // The decoder of a compressed group, kept so that its entries read in
    // order decode the group once.
    std::unique_ptr<lzx::Decoder> decoder_;
    std::uint32_t decoderGroup_ = 0;
    std::uint64_t packedAt_ = 0;    // the next packed byte it takes
    std::uint64_t packedEnd_ = 0;
};

WalkEnd LzxReader::Walk()
{
    std::uint64_t at = kInfoSize;
    WalkEnd end = WalkEnd::Complete;
    while (at < source_.Size() && end == WalkEnd::Complete) {
        if (directory_.entries.size() >= kMaxEntries)
            return WalkEnd::NoMemory;
        end = ReadHeader(&at);
    }
    // Headers whose group never got its data: the archive ends inside it.
    if (!pending_.empty() && end != WalkEnd::NoMemory) {
        RefusePending();
        if (end == WalkEnd::Complete)
            end = WalkEnd::Damaged;
    }
    return end;
}

// Reads the header at `*at`, adds its entry and moves `*at` past it and any
// data after it; Complete when the walk goes on.
WalkEnd LzxReader::ReadHeader(std::uint64_t* at)
{
    unsigned char header[kHeaderSize];
    ssize_t got = source_.ReadAt(header, kHeaderSize, *at);
    if (got < 0)
        return WalkEnd::InputError;
    if (static_cast<std::size_t>(got) < kHeaderSize)
        return WalkEnd::Damaged;
    std::size_t nameLength = header[kNameLength];
    std::size_t textLength = nameLength + header[kCommentLength];
    texts_.resize(textLength);
    got = source_.ReadAt(texts_.data(), textLength, *at + kHeaderSize);
    if (got < 0)
        return WalkEnd::InputError;
    if (static_cast<std::size_t>(got) < textLength ||
        HeaderCrc(header, texts_.data(), textLength) != Le32(header + kHeaderCrc))
        return WalkEnd::Damaged;
    *at += kHeaderSize + textLength;
    AddEntry(header, std::string_view(reinterpret_cast<const char*>(texts_.data()), nameLength));

    std::uint64_t packed = Le32(header + kPacked);
    const WorkerEntry& entry = directory_.entries.back();
    bool merged = (header[kFlags] & kMerged) != 0;
    if (packed == 0 && ((entry.flags & XADFIF_DIRECTORY) || (!merged && entry.size == 0)))
        return WalkEnd::Complete;  // a directory or an empty file: no data, nor part of a group
    pending_.push_back(static_cast<std::uint32_t>(directory_.entries.size() - 1));
    if (packed == 0)
        return WalkEnd::Complete;  // the group goes on
    bool whole = CloseGroup(*at, packed, header[kPackMode]);
    *at = SaturatingAdd(*at, packed);
    return whole ? WalkEnd::Complete : WalkEnd::Damaged;
}

void LzxReader::AddEntry(const unsigned char* header, std::string_view name)
{
    WorkerEntry entry;
    // Directories are stored by name, ending in "/".
    bool directory = !name.empty() && name.back() == '/';
    if (directory) {
        entry.flags |= XADFIF_DIRECTORY;
    } else {
        entry.size = Le32(header + kUnpacked);
        entry.sizeKnown = true;
        entry.hasCrc32 = true;
        entry.crc32 = Le32(header + kDataCrc);
    }
    entry.mtime = AmigaDate(Be32(header + kDate));
    entry.mode = ModeOf(header[kAttributes], directory);
    directory_.Add(entry, name, LegacyCodePage::Latin1, name);
    Place place;
    place.mode = header[kPackMode];
    places_.push_back(place);
}

// The pending entries' group has its `packed` bytes at `dataAt`; false when
// the file ends before them.
bool LzxReader::CloseGroup(std::uint64_t dataAt, std::uint64_t packed, unsigned char mode)
{
    std::uint64_t skip = 0;
    for (std::uint32_t index : pending_) {
        Place& place = places_[index];
        WorkerEntry& entry = directory_.entries[index];
        // A group has one pack mode; an entry that states another is damaged.
        if (place.mode != mode)
            entry.refusal = XADERR_ILLEGALDATA;
        else if (mode != kStored && mode != kNormal)
            entry.refusal = XADERR_NOTSUPPORTED;
        place = Place{dataAt, packed, skip, pending_.front(), mode};
        skip += entry.size;
        // Stored bytes are as many as they unpack to.
        if (mode == kStored && skip > packed && entry.refusal == XADERR_OK) {
            entry.refusal = XADERR_ILLEGALDATA;
            directory_.archiveFlags |= XADAIF_DAMAGED;
        }
    }
    pending_.clear();
    return packed <= source_.Size() && dataAt <= source_.Size() - packed;
}

void LzxReader::RefusePending()
{
    for (std::uint32_t index : pending_)
        directory_.entries[index].refusal = XADERR_ILLEGALDATA;
    pending_.clear();
}

LONG LzxReader::Seek(std::uint32_t number)
{
    reading_ = false;
    if (number == 0 || number > directory_.entries.size())
        return XADERR_ENTRYNUMBER;
    entry_ = &directory_.entries[number - 1];
    place_ = &places_[number - 1];
    if (entry_->refusal != XADERR_OK)
        return entry_->refusal;
    done_ = 0;
    crc_ = crc32(0, nullptr, 0);
    if (entry_->flags & XADFIF_DIRECTORY)
        return XADERR_OK;
    if (place_->mode == kNormal && entry_->size > 0) {
        LONG result = StartDecoder(*place_);
        if (result != XADERR_OK)
            return result;
    }
    reading_ = true;
    return XADERR_OK;
}

// Readies the decoder at the entry's first byte: the one that read the
// entries before it in its group when there is one, else a new one that
// decodes the group's bytes up to it.
LONG LzxReader::StartDecoder(const Place& place)
{
    if (!decoder_ || decoderGroup_ != place.group || decoder_->Produced() > place.skip) {
        source_.NewPass();
        decoderGroup_ = place.group;
        packedAt_ = place.dataAt;
        packedEnd_ = SaturatingAdd(place.dataAt, place.packed);
        decoder_ = std::make_unique<lzx::Decoder>(
            [this](unsigned char* buffer, std::size_t size) { return ReadPacked(buffer, size); });
    }
    LONG result = decoder_->Skip(place.skip - decoder_->Produced());
    if (result != XADERR_OK)
        decoder_.reset();
    return result;
}

long LzxReader::ReadPacked(unsigned char* buffer, std::size_t size)
{
    std::uint64_t left = packedEnd_ - packedAt_;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    if (n == 0)
        return 0;
    ssize_t got = source_.ReadAt(buffer, n, packedAt_);
    if (got < 0)
        return -1;
    packedAt_ += static_cast<std::uint64_t>(got);
    return static_cast<long>(got);
}

int LzxReader::Fail(LONG* error, LONG code)
{
    reading_ = false;
    *error = code;
    return -1;
}

int LzxReader::ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
{
    if (!reading_)
        return 0;
    std::uint64_t left = entry_->size - done_;
    if (left == 0) {
        reading_ = false;
        return static_cast<std::uint32_t>(crc_) == entry_->crc32 ? 0 : Fail(error, XADERR_CHECKSUM);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_.size()));
    if (place_->mode == kNormal) {
        LONG result = decoder_->Decode(block_.data(), n);
        if (result != XADERR_OK) {
            decoder_.reset();
            return Fail(error, result);
        }
    } else {
        // A stored group's bytes lie in the file as they are.
        std::uint64_t from = place_->skip + done_;
        if (from >= place_->packed)
            return Fail(error, XADERR_ILLEGALDATA);
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, place_->packed - from));
        ssize_t got = source_.ReadAt(block_.data(), n, place_->dataAt + from);
        if (got < 0)
            return Fail(error, XADERR_INPUT);
        if (got == 0)
            return Fail(error, XADERR_ILLEGALDATA);  // the file ends inside the data
        n = static_cast<std::size_t>(got);
    }
    crc_ = crc32(crc_, block_.data(), static_cast<uInt>(n));
    source_.NoteOutput();
    *data = block_.data();
    *size = n;
    *offset = done_;
    done_ += n;
    return 1;
}

bool RecogniseLzx(const unsigned char* head, std::size_t length, std::uint64_t)
{
    return length >= kInfoSize && std::memcmp(head, "LZX", 3) == 0 && (head[kInfoFlags] & ~kInfoFlagBits) == 0;
}

std::unique_ptr<ArchiveReader> OpenLzx(Source& source, const Password&, LONG* error)
{
    auto reader = std::make_unique<LzxReader>(source);
    switch (reader->Walk()) {
    case WalkEnd::Complete:
        break;
    case WalkEnd::NoMemory:
        *error = XADERR_NOMEMORY;
        return nullptr;
    case WalkEnd::InputError:
        *error = XADERR_INPUT;
        return nullptr;
    case WalkEnd::Damaged:
        // Damage before any whole header leaves nothing to list.
        if (reader->Entries().entries.empty()) {
            *error = XADERR_ILLEGALDATA;
            return nullptr;
        }
        reader->MutableEntries().archiveFlags |= XADAIF_DAMAGED;
        break;
    }
    *error = XADERR_OK;
    return reader;
}

}  // namespace

const FormatClient kLzxClient = {"lzx", &RecogniseLzx, &OpenLzx};

}  // namespace xad
