// LHA archives. The directory comes from the headers, walked here in one
// pass; the data comes from libarchive's LHA reader started at the entry's
// own header. libarchive takes a level 1 or 2 header only when the byte at
// offset 19 (the MS-DOS attribute, or a reserved byte) holds 0x20, while the
// Amiga and MorphOS LHA programs store other values there: the walk notes
// each such byte, and libarchive sees it as 0x20, with the header's checksum
// or CRC mended to match. It refuses a directory extension that does not end
// in a separator, as Amiga LHA 1.22 writes them, and sees it as a comment.
// What the walk does not read (level 3 headers) is left to libarchive's
// reading of the whole file.
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "xad/detail/bytes.h"
#include "xad/detail/clients.h"
#include "xad/detail/header_times.h"
#include "xad/detail/names.h"
#include "xad/xadmaster.h"

namespace xad {

namespace {

constexpr std::size_t kAttributeOffset = 19;
constexpr std::size_t kLevelOffset = 20;
constexpr unsigned char kPlainAttribute = 0x20;
constexpr std::size_t kBaseFixed = 22;        // levels 0 and 1: up to the name's length
constexpr std::size_t kLevel2Fixed = 26;      // level 2: up to the first extension's size
constexpr std::size_t kLevel0UnixArea = 12;   // 'U', version, time, mode, user, group
constexpr std::uint64_t kMaxLevel1Extensions = 1u << 20;

// Extension headers (levels 1 and 2).
constexpr unsigned char kExtCrc = 0x00;           // CRC-16 of the whole level 2 header
constexpr unsigned char kExtName = 0x01;
constexpr unsigned char kExtDirectory = 0x02;     // components ended by 0xFF
constexpr unsigned char kExtComment = 0x3F;
constexpr unsigned char kExtAttribute = 0x40;     // MS-DOS attribute
constexpr unsigned char kExtWindowsTimes = 0x41;  // creation, modification, access
constexpr unsigned char kExtSizes = 0x42;         // 64-bit compressed and original sizes
constexpr unsigned char kExtUnicodeName = 0x44;   // UTF-16LE
constexpr unsigned char kExtUnicodeDirectory = 0x45;  // UTF-16LE, components ended by 0xFFFF
constexpr unsigned char kExtCodePage = 0x46;      // the Windows code page of the names
constexpr unsigned char kExtUnixMode = 0x50;
constexpr unsigned char kExtUnixTime = 0x54;
constexpr unsigned char kDirectorySeparator = 0xFF;
constexpr unsigned kReadOnly = 0x01;
constexpr std::uint32_t kCodePageUtf8 = 65001;

// A stream this many headers behind the entry asked for steps forward
// rather than opening anew.
constexpr std::size_t kMaxStepsForward = 16;
constexpr std::size_t kNoEntry = std::numeric_limits<std::size_t>::max();


// CRC-16 as LHA computes it (polynomial 0xA001, reflected).
constexpr std::array<std::uint16_t, 256> MakeCrcTable()
{
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

std::uint16_t Crc16(std::uint16_t crc, const unsigned char* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
    return crc;
}

// The CRC of a level 2 header, its own field read as zero.
std::uint16_t Level2Crc(const unsigned char* header, std::size_t size, std::size_t crcAt)
{
    static const unsigned char zeros[2] = {0, 0};
    std::uint16_t crc = Crc16(0, header, crcAt);
    crc = Crc16(crc, zeros, 2);
    return Crc16(crc, header + crcAt + 2, size - crcAt - 2);
}

bool MethodLooksRight(const unsigned char* p)
{
    return p[0] == '-' && p[1] == 'l' && (p[2] == 'h' || p[2] == 'z') && p[4] == '-';
}

bool IsDirectoryMethod(const unsigned char* p) { return std::memcmp(p, "-lhd-", 5) == 0; }

// Reads the file through a window, so that walking many small headers
// costs one read per window rather than one or two per header.
class WindowReader {
public:
    static constexpr std::size_t kWindow = 64 * 1024;  // a whole level 2 header fits

    explicit WindowReader(Source& source) : source_(source), window_(kWindow) {}

    // Bytes [offset, offset + length) of the file, valid until the next
    // call; nullptr when the file ends first or cannot be read. `length` is
    // at most kWindow.
    const unsigned char* Peek(std::uint64_t offset, std::size_t length)
    {
        if (offset < start_ || offset - start_ > filled_ || length > filled_ - (offset - start_)) {
            ssize_t n = source_.ReadAt(window_.data(), kWindow, offset);
            failed_ = failed_ || n < 0;
            start_ = offset;
            filled_ = n > 0 ? static_cast<std::size_t>(n) : 0;
            if (length > filled_)
                return nullptr;
        }
        return window_.data() + (offset - start_);
    }
    bool Failed() const { return failed_; }

private:
    Source& source_;
    std::vector<unsigned char> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
    bool failed_ = false;
};

// Names in the code page a header states, converted to UTF-8 with iconv.
class CodePageNames {
public:
    CodePageNames() = default;
    ~CodePageNames()
    {
        if (converter_ != kNone)
            iconv_close(converter_);
    }
    CodePageNames(const CodePageNames&) = delete;
    CodePageNames& operator=(const CodePageNames&) = delete;

    // `name` from code page `page` into `out`; false when the name is not
    // in that code page or the system has no converter for it.
    bool Convert(std::uint32_t page, std::string_view name, std::string& out)
    {
        if (page != page_) {
            if (converter_ != kNone)
                iconv_close(converter_);
            page_ = page;
            std::string from = "CP" + std::to_string(page);
            converter_ = iconv_open("UTF-8", from.c_str());
        }
        if (converter_ == kNone)
            return false;
        // Four bytes of UTF-8 cover any one byte of the name.
        out.resize(name.size() * 4);
        char* in = const_cast<char*>(name.data());
        std::size_t inLeft = name.size();
        char* to = out.data();
        std::size_t toLeft = out.size();
        iconv(converter_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(converter_, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1) ||
            iconv(converter_, nullptr, nullptr, &to, &toLeft) == static_cast<std::size_t>(-1))
            return false;
        out.resize(out.size() - toLeft);
        return true;
    }

private:
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));
    std::uint32_t page_ = 0;
    iconv_t converter_ = kNone;
};

// Where the walk over the headers ended.
enum class WalkEnd {
    Complete,    // at the end mark, or at the end of the file after whole entries
    Damaged,     // at a header that fails its checks, or at data cut short
    Foreign,     // at a header that only libarchive reads (level 3)
    NoMemory,    // beyond kMaxEntries
    InputError,  // the file could not be read
};

// What one header says beyond its name.
struct Header {
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtimeNanos = 0;
    std::uint32_t unixMode = 0;
    unsigned attribute = 0;
    std::uint32_t codePage = 0;      // 0: none stated
    std::uint64_t directoryAt = 0;   // the last directory extension's type, in the header or the file
    bool hasUnixMode = false;
    bool directory = false;
};

class LhaReader : public ArchiveReader {
public:
    LhaReader(Source& source, const Password& password) : source_(source), password_(password) {}

    // Walks every header from the start of the file, adding its entries.
    WalkEnd Walk();
    // The bytes libarchive's reading of the whole file sees mended.
    const BytePatches& ListingPatches() const { return separateListing_ ? listingPatches_ : patches_; }

    LONG Seek(std::uint32_t number) override;
    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override;

private:
    WalkEnd WalkHeaders();
    WalkEnd ReadHeader(WindowReader& window, DosTimes& times, std::uint64_t at, std::uint64_t* next);
    WalkEnd ReadBaseHeader(WindowReader& window, DosTimes& times, std::uint64_t at, unsigned level, Header& h,
                           std::uint64_t* next);
    WalkEnd ReadLevel2Header(WindowReader& window, std::uint64_t at, Header& h, std::uint64_t* next);
    bool Extension(const unsigned char* field, std::size_t length, Header& h);
    bool DirectoryLacksSeparator() const;
    void MendLevel2(BytePatches& patches, const unsigned char* p, std::uint64_t at, std::size_t total,
                    std::size_t crcAt, std::size_t directoryAt);
    void MendForBoth(std::uint64_t at, unsigned char value);
    void SeparateListingPatches();
    void AddEntry(const Header& h, bool dosSeparators);
    bool ReadUnicode(const unsigned char* data, std::size_t size, bool directory);
    std::string_view UnicodePath(const Header& h, std::string_view path, std::size_t nameAt);
    std::string_view FromCodePage(const Header& h, std::string_view text);

    LONG OpenAt(std::size_t index);
    bool NextHeaderIs(std::size_t index);

    Source& source_;
    Password password_;
    BytePatches patches_;                 // what the data's reading sees mended, in file order
    BytePatches listingPatches_;          // the same for the whole file's listing, when they differ
    bool separateListing_ = false;
    std::vector<std::uint64_t> offsets_;  // of each entry's header in the file
    // The walk's scratch, kept to spare allocations: the names of the header
    // read last (8-bit, and UTF-16 ones as UTF-8 where it has them), and
    // what is made of them.
    std::string name_, directoryName_, path_, converted_;
    std::string unicodeName_, unicodeDirectory_, unicodePath_;
    bool hasUnicodeName_ = false;
    bool hasUnicodeDirectory_ = false;
    std::vector<unsigned char> mended_;
    CodePageNames codePages_;
    std::unique_ptr<LibarchiveStream> stream_;
    std::uint64_t streamStart_ = 0;
    std::size_t streamIndex_ = kNoEntry;  // the entry whose header the stream read last
    bool noData_ = true;                  // the entry positioned on has no data to read
};

WalkEnd LhaReader::Walk()
{
    WalkEnd end = WalkHeaders();
    // A header's mended bytes come in the order found, not the file's.
    std::sort(patches_.begin(), patches_.end());
    std::sort(listingPatches_.begin(), listingPatches_.end());
    return end;
}

WalkEnd LhaReader::WalkHeaders()
{
    WindowReader window(source_);
    DosTimes times;
    std::uint64_t size = source_.Size();
    std::uint64_t at = 0;
    while (at < size) {
        const unsigned char* first = window.Peek(at, 1);
        if (!first)
            return window.Failed() ? WalkEnd::InputError : WalkEnd::Damaged;
        if (*first == 0)
            return WalkEnd::Complete;  // the end mark
        if (directory_.entries.size() >= kMaxEntries)
            return WalkEnd::NoMemory;
        std::uint64_t next = 0;
        WalkEnd end = ReadHeader(window, times, at, &next);
        if (end != WalkEnd::Complete)
            return end;
        offsets_.push_back(at);
        if (next > size)
            return WalkEnd::Damaged;  // the entry's data is cut short
        at = next;
    }
    return WalkEnd::Complete;
}

// Reads the header at `at` and adds its entry; Complete when it did, with
// `next` where the following header begins.
WalkEnd LhaReader::ReadHeader(WindowReader& window, DosTimes& times, std::uint64_t at, std::uint64_t* next)
{
    const unsigned char* p = window.Peek(at, kBaseFixed);
    if (!p)
        return window.Failed() ? WalkEnd::InputError : WalkEnd::Damaged;
    if (!MethodLooksRight(p + 2))
        return WalkEnd::Damaged;
    Header h;
    h.directory = IsDirectoryMethod(p + 2);
    hasUnicodeName_ = hasUnicodeDirectory_ = false;
    unsigned level = p[kLevelOffset];
    WalkEnd end;
    if (level == 0 || level == 1)
        end = ReadBaseHeader(window, times, at, level, h, next);
    else if (level == 2)
        end = ReadLevel2Header(window, at, h, next);
    else
        return level == 3 ? WalkEnd::Foreign : WalkEnd::Damaged;
    if (end != WalkEnd::Complete)
        return end;
    AddEntry(h, level == 0);
    return WalkEnd::Complete;
}

// Levels 0 and 1: a base header of at most 257 bytes under a checksum;
// level 1 adds extension headers after it, counted in the compressed size.
WalkEnd LhaReader::ReadBaseHeader(WindowReader& window, DosTimes& times, std::uint64_t at, unsigned level,
                                  Header& h, std::uint64_t* next)
{
    const unsigned char* p = window.Peek(at, kBaseFixed);
    std::size_t total = static_cast<std::size_t>(p[0]) + 2;
    std::size_t nameLength = p[21];
    // The name, and the data's CRC, which some level 0 headers go without;
    // level 1 adds the system's identifier and the first extension's size.
    std::size_t rest = total >= kBaseFixed + nameLength ? total - kBaseFixed - nameLength : 0;
    if (total < kBaseFixed + nameLength || (level == 0 && (nameLength == 0 || rest == 1)) || (level == 1 && rest < 5))
        return WalkEnd::Damaged;
    p = window.Peek(at, total);
    if (!p)
        return window.Failed() ? WalkEnd::InputError : WalkEnd::Damaged;
    unsigned sum = 0;
    for (std::size_t i = 2; i < total; ++i)
        sum += p[i];
    if ((sum & 0xFF) != p[1])
        return WalkEnd::Damaged;
    h.compressed = Le32(p + 7);
    h.size = Le32(p + 11);
    h.mtime = times.Convert(Le16(p + 17), Le16(p + 15));
    // Amiga archivers store a comment after a NUL in the name field.
    const char* name = reinterpret_cast<const char*>(p + kBaseFixed);
    name_.assign(name, strnlen(name, nameLength));
    directoryName_.clear();

    if (level == 0) {
        // LHa for Unix adds its own fields after the data CRC.
        std::size_t area = kBaseFixed + nameLength + 2;
        if (rest == 2 + kLevel0UnixArea && p[area] == 'U') {
            h.mtime = Le32(p + area + 2);
            h.unixMode = Le16(p + area + 6);
            h.hasUnixMode = true;
        }
        *next = SaturatingAdd(at + total, h.compressed);
        return WalkEnd::Complete;
    }

    if (p[kAttributeOffset] != kPlainAttribute) {
        // The sum over the base header moves with the byte.
        MendForBoth(at + 1, static_cast<unsigned char>(p[1] - p[kAttributeOffset] + kPlainAttribute));
        MendForBoth(at + kAttributeOffset, kPlainAttribute);
    }
    // Each extension: its type, its field, and the size of the next one.
    std::uint64_t extensions = 0;
    std::uint64_t from = at + total;
    std::size_t length = Le16(p + total - 2);
    while (length != 0) {
        if (length < 3)
            return WalkEnd::Damaged;
        extensions += length;
        if (extensions > kMaxLevel1Extensions)
            return WalkEnd::Damaged;
        const unsigned char* e = window.Peek(from, length);
        if (!e)
            return window.Failed() ? WalkEnd::InputError : WalkEnd::Damaged;
        if (e[0] == kExtDirectory)
            h.directoryAt = from;
        if (!Extension(e, length - 2, h))
            return WalkEnd::Damaged;
        from += length;
        length = Le16(e + length - 2);
    }
    if (extensions > h.compressed)
        return WalkEnd::Damaged;
    if (DirectoryLacksSeparator()) {
        SeparateListingPatches();
        patches_.emplace_back(h.directoryAt, kExtComment);  // outside the sum
    }
    *next = SaturatingAdd(at + total, h.compressed);
    return WalkEnd::Complete;
}

// Level 2: one header of up to 64 KiB, its extensions inside it.
WalkEnd LhaReader::ReadLevel2Header(WindowReader& window, std::uint64_t at, Header& h, std::uint64_t* next)
{
    const unsigned char* p = window.Peek(at, kLevel2Fixed);
    if (!p)
        return window.Failed() ? WalkEnd::InputError : WalkEnd::Damaged;
    std::size_t total = Le16(p);
    if (total < kLevel2Fixed)
        return WalkEnd::Damaged;
    p = window.Peek(at, total);
    if (!p)
        return window.Failed() ? WalkEnd::InputError : WalkEnd::Damaged;
    h.compressed = Le32(p + 7);
    h.size = Le32(p + 11);
    h.mtime = Le32(p + 15);
    name_.clear();
    directoryName_.clear();
    // Each extension: its size, its type, its field; a size of 0 ends them.
    std::size_t crcAt = 0;
    std::size_t at2 = kLevel2Fixed - 2;
    for (;;) {
        std::size_t length = Le16(p + at2);
        if (length == 0)
            break;
        if (length < 3 || length > total - at2 - 2)
            return WalkEnd::Damaged;
        if (p[at2 + 2] == kExtCrc && length >= 5 && crcAt == 0)
            crcAt = at2 + 3;
        if (p[at2 + 2] == kExtDirectory)
            h.directoryAt = at2 + 2;
        if (!Extension(p + at2 + 2, length - 2, h))
            return WalkEnd::Damaged;
        at2 += length;
    }
    if (crcAt != 0 && Level2Crc(p, total, crcAt) != Le16(p + crcAt))
        return WalkEnd::Damaged;
    bool mendAttribute = p[kAttributeOffset] != kPlainAttribute;
    bool mendDirectory = DirectoryLacksSeparator();
    if (mendDirectory)
        SeparateListingPatches();
    if (mendAttribute && separateListing_)
        MendLevel2(listingPatches_, p, at, total, crcAt, 0);
    if (mendAttribute || mendDirectory)
        MendLevel2(patches_, p, at, total, crcAt, mendDirectory ? h.directoryAt : 0);
    *next = SaturatingAdd(at + total, h.compressed);
    return WalkEnd::Complete;
}

// One extension: `field` is its type byte followed by `length` - 1 bytes.
// A later extension of a type overrides an earlier one. False when it
// makes the header damaged.
bool LhaReader::Extension(const unsigned char* field, std::size_t length, Header& h)
{
    const unsigned char* data = field + 1;
    std::size_t size = length - 1;
    switch (field[0]) {
    case kExtName:
        name_.assign(reinterpret_cast<const char*>(data), size);
        break;
    case kExtDirectory:
        directoryName_.assign(reinterpret_cast<const char*>(data), size);
        break;
    case kExtUnicodeName:
    case kExtUnicodeDirectory:
        return ReadUnicode(data, size, field[0] == kExtUnicodeDirectory);
    case kExtAttribute:
        if (size >= 2)
            h.attribute = data[0];
        break;
    case kExtWindowsTimes:
        if (size >= 24) {
            // 100 ns ticks since 1601.
            const UnixTime time = FromFileTime(Le64(data + 8));
            h.mtime = time.seconds;
            h.mtimeNanos = time.nanos;
        }
        break;
    case kExtSizes:
        if (size >= 16) {
            h.compressed = Le64(data);
            h.size = Le64(data + 8);
        }
        break;
    case kExtCodePage:
        if (size >= 4)
            h.codePage = Le32(data);
        break;
    case kExtUnixMode:
        if (size >= 2) {
            h.unixMode = Le16(data);
            h.hasUnixMode = true;
        }
        break;
    case kExtUnixTime:
        if (size >= 4)
            h.mtime = Le32(data);
        break;
    default:
        break;
    }
    return true;
}

// A UTF-16 name or directory, which archivers on Windows write beside the
// 8-bit one that holds "_" for each letter beyond its code page. One that is
// not whole UTF-16 damages the header, as libarchive reads it.
bool LhaReader::ReadUnicode(const unsigned char* data, std::size_t size, bool directory)
{
    std::string& out = directory ? unicodeDirectory_ : unicodeName_;
    out.clear();
    if (size % 2 != 0 || !AppendUtf16Le(out, data, size / 2))
        return false;
    if (directory) {
        hasUnicodeDirectory_ = true;
        // Its separator, U+FFFF, as UTF-8.
        for (std::size_t at = out.find("\xEF\xBF\xBF"); at != std::string::npos; at = out.find("\xEF\xBF\xBF", at))
            out.replace(at, 3, "/");
    } else {
        hasUnicodeName_ = true;
    }
    return true;
}

// Adds to `patches` what makes the level 2 header at `at` one that libarchive
// reads: its byte at offset 19 0x20, the directory extension whose type is
// at `directoryAt` (unless 0) a comment, and its CRC to match.
void LhaReader::MendLevel2(BytePatches& patches, const unsigned char* p, std::uint64_t at, std::size_t total,
                           std::size_t crcAt, std::size_t directoryAt)
{
    mended_.assign(p, p + total);
    if (mended_[kAttributeOffset] != kPlainAttribute) {
        mended_[kAttributeOffset] = kPlainAttribute;
        patches.emplace_back(at + kAttributeOffset, kPlainAttribute);
    }
    if (directoryAt != 0) {
        mended_[directoryAt] = kExtComment;
        patches.emplace_back(at + directoryAt, kExtComment);
    }
    if (crcAt != 0) {
        std::uint16_t crc = Level2Crc(mended_.data(), total, crcAt);
        patches.emplace_back(at + crcAt, static_cast<unsigned char>(crc & 0xFF));
        patches.emplace_back(at + crcAt + 1, static_cast<unsigned char>(crc >> 8));
    }
}

void LhaReader::MendForBoth(std::uint64_t at, unsigned char value)
{
    patches_.emplace_back(at, value);
    if (separateListing_)
        listingPatches_.emplace_back(at, value);
}

// From here on libarchive's listing sees fewer bytes mended than its data
// reading: a directory extension read as a comment would drop the name's
// directory.
void LhaReader::SeparateListingPatches()
{
    if (!separateListing_)
        listingPatches_ = patches_;
    separateListing_ = true;
}

bool LhaReader::DirectoryLacksSeparator() const
{
    if (directoryName_.empty())
        return false;
    char last = directoryName_.back();
    return last != '/' && last != static_cast<char>(kDirectorySeparator);
}

void LhaReader::AddEntry(const Header& h, bool dosSeparators)
{
    path_ = directoryName_;
    std::replace(path_.begin(), path_.end(), static_cast<char>(kDirectorySeparator), '/');
    if (!path_.empty() && path_.back() != '/')
        path_ += '/';
    const std::size_t nameAt = path_.size();
    path_ += name_;
    if (dosSeparators)
        std::replace(path_.begin(), path_.end(), '\\', '/');

    std::string_view raw = path_;
    std::string_view name =
        hasUnicodeName_ || hasUnicodeDirectory_ ? UnicodePath(h, path_, nameAt) : FromCodePage(h, path_);

    WorkerEntry entry;
    std::string_view target;
    if (h.hasUnixMode && (h.unixMode & S_IFMT) == S_IFLNK) {
        // Unix LHa stores a link as "name|target"; one without a target
        // reads as a link that cannot be made.
        std::size_t bar = name.find('|');
        if (bar != std::string_view::npos) {
            target = name.substr(bar + 1);
            name = name.substr(0, bar);
            raw = raw.substr(0, raw.find('|'));
        }
        entry.flags |= XADFIF_LINK;
    } else if (h.directory) {
        entry.flags |= XADFIF_DIRECTORY;
    } else {
        entry.size = h.size;
        entry.sizeKnown = true;
    }
    entry.mtime = h.mtime;
    entry.mtimeNanos = h.mtimeNanos;
    if (h.hasUnixMode)
        entry.mode = h.unixMode & 07777;
    else
        entry.mode = ((entry.flags & XADFIF_DIRECTORY) ? 0777u : 0666u) & ((h.attribute & kReadOnly) ? ~0222u : ~0u);
    if (target.empty())
        directory_.Add(entry, name, LegacyCodePage::Latin1, raw);
    else
        directory_.Add(entry, name, LegacyCodePage::Latin1, raw, NameToUtf8(target, LegacyCodePage::Latin1));
}

// The path from the UTF-16 directory and name where the header has them,
// each part without one from the 8-bit `path` (its name at `nameAt`).
std::string_view LhaReader::UnicodePath(const Header& h, std::string_view path, std::size_t nameAt)
{
    unicodePath_.clear();
    if (hasUnicodeDirectory_)
        unicodePath_ = unicodeDirectory_;
    else if (nameAt != 0)
        AppendName(unicodePath_, FromCodePage(h, path.substr(0, nameAt)), LegacyCodePage::Latin1, true);
    if (!unicodePath_.empty() && unicodePath_.back() != '/')
        unicodePath_ += '/';
    if (hasUnicodeName_)
        unicodePath_ += unicodeName_;
    else
        AppendName(unicodePath_, FromCodePage(h, path.substr(nameAt)), LegacyCodePage::Latin1, false);
    return unicodePath_;
}

// An 8-bit name in a stated code page is read in it; where it is not valid
// there, or the page is unknown, it is left as it is, a name without one.
// The result lasts until the next call.
std::string_view LhaReader::FromCodePage(const Header& h, std::string_view text)
{
    if (h.codePage != 0 && h.codePage != kCodePageUtf8 && codePages_.Convert(h.codePage, text, converted_))
        return converted_;
    return text;
}

// True when the stream's next header is entry `index`'s own.
bool LhaReader::NextHeaderIs(std::size_t index)
{
    archive_entry* e = nullptr;
    int r = ReadNextHeader(stream_->Handle(), &e);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
        return false;
    la_int64_t position = archive_read_header_position(stream_->Handle());
    return position >= 0 && streamStart_ + static_cast<std::uint64_t>(position) == offsets_[index];
}

LONG LhaReader::OpenAt(std::size_t index)
{
    stream_.reset();
    streamIndex_ = kNoEntry;
    source_.NewPass();
    streamStart_ = offsets_[index];
    stream_ = std::make_unique<LibarchiveStream>(source_, streamStart_, source_.Size(), LibarchiveStream::Formats::Lha,
                                                 password_, patches_.empty() ? nullptr : &patches_);
    if (stream_->Open() != XADERR_OK) {
        stream_.reset();
        return XADERR_ILLEGALDATA;
    }
    archive_entry* e = nullptr;
    int r = ReadNextHeader(stream_->Handle(), &e);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        LONG error = stream_->Error(XADERR_ILLEGALDATA, false);
        stream_.reset();
        return error;
    }
    // The window starts at the entry's header, and a reader that looked
    // past it for an archive found something else.
    if (archive_read_header_position(stream_->Handle()) != 0) {
        stream_.reset();
        return XADERR_ILLEGALDATA;
    }
    streamIndex_ = index;
    return XADERR_OK;
}

LONG LhaReader::Seek(std::uint32_t number)
{
    if (number == 0 || number > offsets_.size())
        return XADERR_ENTRYNUMBER;
    std::size_t index = number - 1;
    noData_ = true;
    if (directory_.entries[index].flags & (XADFIF_DIRECTORY | XADFIF_LINK))
        return XADERR_OK;
    bool forward = stream_ && streamIndex_ != kNoEntry && index > streamIndex_ &&
                   index - streamIndex_ <= kMaxStepsForward;
    while (forward && streamIndex_ < index) {
        forward = NextHeaderIs(streamIndex_ + 1);
        ++streamIndex_;
    }
    if (!forward) {
        LONG result = OpenAt(index);
        if (result != XADERR_OK)
            return result;
    }
    noData_ = false;
    return XADERR_OK;
}

int LhaReader::ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error)
{
    if (noData_)
        return 0;
    int r = stream_->ReadBlock(data, size, offset, error, false);
    if (r < 0) {
        noData_ = true;
        streamIndex_ = kNoEntry;  // the stream may be anywhere now: open afresh next time
    }
    return r;
}

bool RecogniseLha(const unsigned char* head, std::size_t length, std::uint64_t)
{
    return length > kLevelOffset && MethodLooksRight(head + 2) && head[kLevelOffset] <= 2;
}

std::unique_ptr<ArchiveReader> OpenLha(Source& source, const Password& password, LONG* error)
{
    auto reader = std::make_unique<LhaReader>(source, password);
    WalkEnd end = reader->Walk();
    switch (end) {
    case WalkEnd::Complete:
        *error = XADERR_OK;
        return reader;
    case WalkEnd::NoMemory:
        *error = XADERR_NOMEMORY;
        return nullptr;
    case WalkEnd::InputError:
        *error = XADERR_INPUT;
        return nullptr;
    case WalkEnd::Damaged:
    case WalkEnd::Foreign:
        break;
    }
    // libarchive's own reading has the last word on what the walk could not
    // read, unless it finds no more entries than the walk did before damage.
    std::size_t found = reader->Entries().entries.size();
    LONG result = XADERR_OK;
    auto whole = OpenWithLibarchive(source, password, LibarchiveStream::Formats::Lha, reader->ListingPatches(),
                                    &result);
    if (end == WalkEnd::Foreign || found == 0 || (whole && whole->Entries().entries.size() > found)) {
        *error = result;
        return whole;
    }
    reader->MutableEntries().archiveFlags |= XADAIF_DAMAGED;
    *error = XADERR_OK;
    return reader;
}

}  // namespace

std::unique_ptr<ArchiveReader> OpenLhaWithLibarchive(Source& source, const Password& password, LONG* error)
{
    LhaReader walk(source, password);
    if (walk.Walk() == WalkEnd::InputError) {
        *error = XADERR_INPUT;
        return nullptr;
    }
    return OpenWithLibarchive(source, password, LibarchiveStream::Formats::Lha, walk.ListingPatches(), error);
}

const FormatClient kLhaClient = {"lha", &RecogniseLha, &OpenLha};

}  // namespace xad
