// Format clients: each recognises its archives, reads their directory and
// positions on entries for their data. They run in the worker only.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/clients.h is private to the archive library"
#endif

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec/types.h"
#include "xad/detail/libarchive_stream.h"
#include "xad/detail/names.h"
#include "xad/detail/source.h"

namespace xad {

// What the worker knows of one entry; its texts are kept in its
// directory's text block.
struct WorkerEntry {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t text = 0;         // where its texts begin in Directory::text
    std::uint32_t mtimeNanos = 0;
    std::uint32_t mode = 0;         // permission bits
    std::uint32_t flags = 0;        // XADFIF_...
    std::uint32_t crc32 = 0;        // the archive's CRC-32 of the data, when hasCrc32
    LONG refusal = 0;               // nonzero: the data is not decoded at all, this is the answer
    std::uint32_t nameLength = 0;   // the texts in order: name, link target, raw name, raw hard link target
    std::uint32_t linkLength = 0;
    std::uint32_t rawLength = 0;
    std::uint32_t linkRawLength = 0;
    bool rawIsName = true;          // the raw name equals the name and is not stored twice
    bool sizeKnown = false;         // the archive declares the size (0 included)
    bool sparse = false;            // holes in the data are not stored
    bool hasCrc32 = false;
};

struct Directory {
    std::vector<WorkerEntry> entries;  // entry n at index n - 1
    std::string text;
    std::uint32_t archiveFlags = 0;    // XADAIF_...

    // The name as handed out: UTF-8, directories ending in "/".
    std::string_view Name(const WorkerEntry& e) const { return {text.data() + e.text, e.nameLength}; }
    // A link's target as handed out, or empty.
    std::string_view Link(const WorkerEntry& e) const
    {
        return {text.data() + e.text + e.nameLength, e.linkLength};
    }
    // The name as stored, to find the target of a hard link.
    std::string_view RawName(const WorkerEntry& e) const
    {
        return e.rawIsName ? Name(e) : std::string_view(text.data() + e.text + e.nameLength + e.linkLength, e.rawLength);
    }
    // A hard link's target as stored.
    std::string_view LinkRaw(const WorkerEntry& e) const
    {
        return {text.data() + e.text + e.nameLength + e.linkLength + e.rawLength, e.linkRawLength};
    }

    // Adds an entry named after `source` (converted from `legacy` unless it
    // is valid UTF-8, and shaped for a directory or not) whose name as stored
    // is `raw`.
    void Add(WorkerEntry entry, std::string_view source, LegacyCodePage legacy, std::string_view raw,
             std::string_view link = {}, std::string_view linkRaw = {});
};

// Saturating a + b, for offsets built from sizes an archive states.
constexpr std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Entries beyond this many make the directory fail with XADERR_NOMEMORY.
constexpr std::size_t kMaxEntries = 1u << 21;

// One open archive.
class ArchiveReader {
public:
    virtual ~ArchiveReader() = default;

    // The directory, read when the archive was opened.
    const Directory& Entries() const { return directory_; }
    // For clients that add what they know to libarchive's directory.
    Directory& MutableEntries() { return directory_; }

    // Positions on entry `number` (from 1), so that ReadBlock yields its
    // bytes; XADERR_OK or the error.
    virtual LONG Seek(std::uint32_t number) = 0;
    // Whether the entry's stored CRC-32 (WorkerEntry::crc32) needs checking
    // after decoding, beyond what the decoder checks itself.
    virtual bool NeedsCrcCheck(std::uint32_t number) { return number != 0; }
    // The next block of the entry positioned on: its bytes (valid until the
    // next call on this reader) and where they belong in the entry; the
    // offsets only grow, and a gap between blocks is a hole of zeros. 1 with
    // a block, 0 at the entry's end, -1 with *error set.
    virtual int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) = 0;

    // Keeps the window of the file that the reader reads (a self-extractor's
    // archive) for as long as the reader lives.
    void KeepWindow(std::unique_ptr<Source> window) { window_ = std::move(window); }

protected:
    Directory directory_;

private:
    // A base's members go after the derived reader's own, which read it.
    std::unique_ptr<Source> window_;
};

// A format client, as registered in client_list.h.
struct FormatClient {
    const char* name;
    // A cheap look at the first bytes of the file (`head`, up to 4 KiB) and
    // its size: may this client take the file?
    bool (*recognise)(const unsigned char* head, std::size_t length, std::uint64_t fileSize);
    // Opens the archive and reads its directory. nullptr with XADERR_FILETYPE
    // leaves the file to the clients after this one.
    std::unique_ptr<ArchiveReader> (*open)(Source& source, const Password& password, LONG* error);
};

// Every client, cheap recognisers of one format first.
std::span<const FormatClient> FormatClients();

// Opens the archive with the first client that takes it.
std::unique_ptr<ArchiveReader> OpenArchive(Source& source, const Password& password, LONG* error);

// The clients themselves, each defined in its own worker/<name>_client.cpp.
#define QBX_XAD_CLIENT(client) extern const FormatClient client;
#include "xad/detail/client_list.h"
#undef QBX_XAD_CLIENT

// Reads the archive with libarchive's readers of `formats`, with the file's
// bytes changed as `patches` say; nullptr with *error on failure.
std::unique_ptr<ArchiveReader> OpenWithLibarchive(Source& source, const Password& password,
                                                  LibarchiveStream::Formats formats, BytePatches patches,
                                                  LONG* error);

// A reader whose data comes from libarchive's readers of `formats` and whose
// directory was read by other means; walking to an entry checks each header
// against it.
std::unique_ptr<ArchiveReader> ReadWithLibarchive(Source& source, const Password& password,
                                                  LibarchiveStream::Formats formats, Directory directory);

// Reads a 7z archive's directory from its own header: XADERR_OK,
// XADERR_NOMEMORY past kMaxEntries, or XADERR_FILETYPE for what this reader
// does not take (sevenzip_client.cpp).
LONG ReadSevenZipDirectory(Source& source, Directory* directory);

// A 7z archive read wholly by our own header reader and coders, as the 7z
// client reads archives with encrypted folders or headers; nullptr with
// *error where the header is not ours to read (sevenzip_client.cpp).
std::unique_ptr<ArchiveReader> OpenSevenZipDecoding(Source& source, const Password& password, LONG* error);

// libarchive's reading of a whole LHA archive, with the bytes mended that it
// would refuse: what the LHA client falls back on (lha_client.cpp).
std::unique_ptr<ArchiveReader> OpenLhaWithLibarchive(Source& source, const Password& password, LONG* error);

}  // namespace xad
