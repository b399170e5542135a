// RAR 5 archives, read by libarchive. Its RAR 5 reader in the versions we
// build against overlooks some encrypted files and decodes their bytes as if
// they were plain, and does not always check the data. This client walks the
// file headers first: an encrypted file is refused before decoding, and a
// plain one is checked against the CRC-32 its header stores.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "xad/detail/bytes.h"
#include "xad/detail/clients.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

constexpr unsigned char kSignature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr std::uint64_t kHeadFile = 2;
constexpr std::uint64_t kHeadCrypt = 4;
constexpr std::uint64_t kHeadEnd = 5;
constexpr std::uint64_t kHasExtra = 0x0001;
constexpr std::uint64_t kHasData = 0x0002;
constexpr std::uint64_t kSplitBefore = 0x0008;
constexpr std::uint64_t kSplitAfter = 0x0010;
constexpr std::uint64_t kFileHasTime = 0x0002;
constexpr std::uint64_t kFileHasCrc = 0x0004;
constexpr std::uint64_t kExtraCrypt = 0x01;
constexpr std::size_t kMaxHeader = 2u << 20;

struct FileHeader {
    std::string name;
    bool encrypted = false;
    bool hasCrc = false;
    std::uint32_t crc = 0;
};

// Reads a RAR 5 variable-length integer from p[*at..end).
bool Vint(const unsigned char* p, std::size_t end, std::size_t* at, std::uint64_t* value)
{
    *value = 0;
    for (int shift = 0; shift < 64 && *at < end; shift += 7) {
        unsigned char byte = p[(*at)++];
        *value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}


bool ParseFile(const unsigned char* h, std::size_t size, std::size_t at, std::uint64_t extraSize,
               std::uint64_t blockFlags, FileHeader* file)
{
    std::uint64_t flags = 0, unpacked = 0, attributes = 0, compression = 0, host = 0, nameLength = 0;
    if (!Vint(h, size, &at, &flags) || !Vint(h, size, &at, &unpacked) || !Vint(h, size, &at, &attributes))
        return false;
    if (flags & kFileHasTime)
        at += 4;
    if (flags & kFileHasCrc) {
        if (at + 4 > size)
            return false;
        file->crc = Le32(h + at);
        // A file split over volumes stores the whole file's CRC in its last
        // piece only.
        file->hasCrc = !(blockFlags & (kSplitBefore | kSplitAfter));
        at += 4;
    }
    if (!Vint(h, size, &at, &compression) || !Vint(h, size, &at, &host) || !Vint(h, size, &at, &nameLength) ||
        nameLength > size - at)
        return false;
    file->name.assign(reinterpret_cast<const char*>(h + at), static_cast<std::size_t>(nameLength));
    if (extraSize > size)
        return false;
    for (std::size_t x = size - static_cast<std::size_t>(extraSize); x < size;) {
        std::uint64_t recordSize = 0, type = 0;
        if (!Vint(h, size, &x, &recordSize) || recordSize == 0 || recordSize > size - x)
            return false;
        std::size_t recordEnd = x + static_cast<std::size_t>(recordSize);
        if (!Vint(h, recordEnd, &x, &type))
            return false;
        if (type == kExtraCrypt)
            file->encrypted = true;
        x = recordEnd;
    }
    if (file->encrypted)
        file->hasCrc = false;  // with a password the stored CRC is itself keyed
    return true;
}

// The file headers in order; false when the walk finds anything unexpected
// (then only libarchive's view counts).
bool WalkHeaders(Source& source, std::vector<FileHeader>* files)
{
    std::uint64_t at = sizeof kSignature;
    std::vector<unsigned char> header;
    while (at < source.Size()) {
        unsigned char start[16] = {};
        std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof start, source.Size() - at));
        if (got < 5 || !source.ReadExact(start, got, at))
            return false;
        std::size_t pos = 4;  // past the header CRC
        std::uint64_t headerSize = 0;
        if (!Vint(start, got, &pos, &headerSize) || headerSize == 0 || headerSize > kMaxHeader)
            return false;
        std::uint64_t headerStart = at + pos;
        header.resize(static_cast<std::size_t>(headerSize));
        if (!source.ReadExact(header.data(), header.size(), headerStart))
            return false;
        std::size_t h = 0;
        std::uint64_t type = 0, flags = 0, extraSize = 0, dataSize = 0;
        if (!Vint(header.data(), header.size(), &h, &type) || !Vint(header.data(), header.size(), &h, &flags))
            return false;
        if ((flags & kHasExtra) && !Vint(header.data(), header.size(), &h, &extraSize))
            return false;
        if ((flags & kHasData) && !Vint(header.data(), header.size(), &h, &dataSize))
            return false;
        if (type == kHeadCrypt)
            return false;  // encrypted headers: libarchive says what it can
        if (type == kHeadFile) {
            FileHeader file;
            if (!ParseFile(header.data(), header.size(), h, extraSize, flags, &file))
                return false;
            files->push_back(std::move(file));
        }
        if (type == kHeadEnd)
            return true;
        // A data size that would wrap the offset round leads back to a
        // header already walked, for ever.
        std::uint64_t next = headerStart + headerSize;
        if (dataSize > UINT64_MAX - next)
            return false;
        at = next + dataSize;
    }
    return true;
}

bool RecogniseRar5(const unsigned char* head, std::size_t length, std::uint64_t)
{
    return length >= sizeof kSignature && std::equal(kSignature, kSignature + sizeof kSignature, head);
}

std::unique_ptr<ArchiveReader> OpenRar5(Source& source, const Password& password, LONG* error)
{
    std::vector<FileHeader> files;
    bool walked = WalkHeaders(source, &files);
    auto reader = OpenWithLibarchive(source, password, LibarchiveStream::Formats::Rar5, {}, error);
    if (!reader || !walked)
        return reader;
    Directory& directory = reader->MutableEntries();
    auto& entries = directory.entries;
    if (entries.size() != files.size())
        return reader;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (directory.RawName(entries[i]) != files[i].name)
            return reader;  // not the same view of the archive: add nothing
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        WorkerEntry& entry = entries[i];
        if (files[i].encrypted) {
            entry.flags |= XADFIF_CRYPTED;
            // libarchive decrypts no RAR 5 data.
            entry.refusal = password.none() ? XADERR_PASSWORD : XADERR_NOTSUPPORTED;
        } else if (files[i].hasCrc && !(entry.flags & (XADFIF_DIRECTORY | XADFIF_LINK | XADFIF_HARDLINK))) {
            entry.hasCrc32 = true;
            entry.crc32 = files[i].crc;
        }
    }
    return reader;
}

}  // namespace

const FormatClient kRar5Client = {"rar5", &RecogniseRar5, &OpenRar5};

}  // namespace xad
