// LHA archives. libarchive reads them, but it takes a level 1 or 2 header
// only when the byte at offset 19 (the MS-DOS attribute, or a reserved byte)
// holds 0x20, while the Amiga and MorphOS LHA programs store other values
// there. This client walks the headers first and shows libarchive each such
// byte as 0x20, with the header's checksum or CRC mended to match.
#include <algorithm>
#include <cstring>
#include <memory>

#include "xad/detail/clients.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

constexpr std::size_t kLevelOffset = 20;
constexpr std::size_t kAttributeOffset = 19;
constexpr unsigned char kPlainAttribute = 0x20;
constexpr std::size_t kLevel2Fixed = 24;
constexpr unsigned char kCrcHeader = 0x00;
constexpr std::size_t kMaxHeader = 65535;

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// CRC-16 as LHA computes it (polynomial 0xA001, reflected).
std::uint16_t Crc16(const unsigned char* data, std::size_t length)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

bool MethodLooksRight(const unsigned char* p)
{
    return p[0] == '-' && p[1] == 'l' && (p[2] == 'h' || p[2] == 'z') && p[4] == '-';
}

// A level 2 header with its reserved byte set to 0x20 and its CRC redone.
void MendLevel2(std::vector<unsigned char>& header, std::uint64_t at, BytePatches& patches)
{
    header[kAttributeOffset] = kPlainAttribute;
    patches.emplace_back(at + kAttributeOffset, kPlainAttribute);
    // The CRC covers the whole header, with its own field read as zero.
    for (std::size_t ext = kLevel2Fixed; ext + 3 <= header.size();) {
        std::size_t size = Le16(&header[ext]);
        if (size < 3 || ext + size > header.size())
            return;
        if (header[ext + 2] == kCrcHeader && size >= 5) {
            header[ext + 3] = header[ext + 4] = 0;
            std::uint16_t crc = Crc16(header.data(), header.size());
            patches.emplace_back(at + ext + 3, static_cast<unsigned char>(crc & 0xFF));
            patches.emplace_back(at + ext + 4, static_cast<unsigned char>(crc >> 8));
            return;
        }
        ext += size;
    }
}

// Reads the file through a window, so that walking many small headers
// costs one read per window rather than two per header.
class WindowReader {
public:
    explicit WindowReader(Source& source) : source_(source), window_(kWindow) {}

    // Up to `length` bytes at `offset` (fewer at the end of the file).
    std::size_t Read(unsigned char* out, std::size_t length, std::uint64_t offset)
    {
        if (length > kWindow) {
            ssize_t n = source_.ReadAt(out, length, offset);
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (offset < start_ || offset + length > start_ + filled_) {
            ssize_t n = source_.ReadAt(window_.data(), kWindow, offset);
            start_ = offset;
            filled_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        std::size_t from = static_cast<std::size_t>(offset - start_);
        std::size_t take = filled_ > from ? std::min(length, filled_ - from) : 0;
        std::memcpy(out, window_.data() + from, take);
        return take;
    }
    bool ReadExact(unsigned char* out, std::size_t length, std::uint64_t offset)
    {
        return Read(out, length, offset) == length;
    }

private:
    static constexpr std::size_t kWindow = 64 * 1024;
    Source& source_;
    std::vector<unsigned char> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// Walks the headers from the start of the file and collects the bytes to
// mend; false when the file does not read as LHA headers.
bool CollectPatches(Source& source, BytePatches& patches)
{
    std::uint64_t at = 0;
    std::uint64_t size = source.Size();
    WindowReader reader(source);
    unsigned char fixed[kLevel2Fixed];
    while (at < size) {
        unsigned char first = 0;
        if (!reader.ReadExact(&first, 1, at) || first == 0)
            return true;  // the end mark
        if (!reader.ReadExact(fixed, sizeof fixed, at) || !MethodLooksRight(fixed + 2))
            return false;
        std::uint32_t compressed = Le32(fixed + 7);
        unsigned level = fixed[kLevelOffset];
        std::size_t headerSize;
        if (level == 0 || level == 1) {
            headerSize = static_cast<std::size_t>(fixed[0]) + 2;
            if (level == 1 && fixed[kAttributeOffset] != kPlainAttribute) {
                // The sum over the base header moves with the byte.
                patches.emplace_back(at + 1, static_cast<unsigned char>(fixed[1] - fixed[kAttributeOffset] +
                                                                        kPlainAttribute));
                patches.emplace_back(at + kAttributeOffset, kPlainAttribute);
            }
        } else if (level == 2) {
            headerSize = Le16(fixed);
            if (headerSize < kLevel2Fixed || headerSize > kMaxHeader)
                return false;
            if (fixed[kAttributeOffset] != kPlainAttribute) {
                std::vector<unsigned char> header(headerSize);
                if (!reader.ReadExact(header.data(), header.size(), at))
                    return false;
                MendLevel2(header, at, patches);
            }
        } else {
            return !patches.empty() || at > 0;  // level 3 headers: leave them to libarchive
        }
        at += headerSize + compressed;
    }
    return true;
}

bool RecogniseLha(const unsigned char* head, std::size_t length, std::uint64_t)
{
    return length > kLevelOffset && MethodLooksRight(head + 2) && head[kLevelOffset] <= 2;
}

std::unique_ptr<ArchiveReader> OpenLha(Source& source, const Password& password, LONG* error)
{
    BytePatches patches;
    if (!CollectPatches(source, patches)) {
        *error = XADERR_FILETYPE;
        return nullptr;
    }
    std::sort(patches.begin(), patches.end());
    return OpenWithLibarchive(source, password, LibarchiveStream::Formats::Lha, std::move(patches), error);
}

}  // namespace

const FormatClient kLhaClient = {"lha", &RecogniseLha, &OpenLha};

}  // namespace xad
