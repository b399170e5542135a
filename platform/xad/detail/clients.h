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
#include <vector>

#include "exec/types.h"
#include "xad/detail/libarchive_stream.h"
#include "xad/detail/source.h"

namespace xad {

// What the worker knows of one entry.
struct WorkerEntry {
    std::string name;     // as handed out: UTF-8, directories ending in "/"
    std::string rawName;  // as stored, to find the target of a hard link
    std::string link;     // a link's target as handed out (UTF-8), or empty
    std::string linkRaw;  // a hard link's target as stored
    std::uint64_t size = 0;
    bool sizeKnown = false;  // the archive declares the size (0 included)
    bool sparse = false;     // holes in the data are not stored
    bool hasCrc32 = false;   // the archive's CRC-32 of the data, checked after decoding
    std::uint32_t crc32 = 0;
    LONG refusal = 0;        // nonzero: the data is not decoded at all, this is the answer
    std::int64_t mtime = 0;
    std::uint32_t mtimeNanos = 0;
    std::uint32_t mode = 0;   // permission bits
    std::uint32_t flags = 0;  // XADFIF_...
};

struct Directory {
    std::vector<WorkerEntry> entries;  // entry n at index n - 1
    std::uint32_t archiveFlags = 0;    // XADAIF_...
};

// Entries beyond this many make the directory fail with XADERR_NOMEMORY.
constexpr std::size_t kMaxEntries = 1u << 24;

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

protected:
    Directory directory_;
};

// A format client, as registered in FormatClients().
struct FormatClient {
    const char* name;
    // A cheap look at the first bytes of the file (`head`, up to 4 KiB) and
    // its size: may this client take the file?
    bool (*recognise)(const unsigned char* head, std::size_t length, std::uint64_t fileSize);
    // Opens the archive and reads its directory. nullptr with XADERR_FILETYPE
    // leaves the file to the clients after this one.
    std::unique_ptr<ArchiveReader> (*open)(Source& source, const Password& password, LONG* error);
};

// Every client, cheap and specific recognisers first.
std::span<const FormatClient> FormatClients();

// Opens the archive with the first client that takes it.
std::unique_ptr<ArchiveReader> OpenArchive(Source& source, const Password& password, LONG* error);

// The clients themselves.
extern const FormatClient kZipClient;
extern const FormatClient kLhaClient;
extern const FormatClient kRarClient;
extern const FormatClient kRar5Client;  // rar5_client.cpp
extern const FormatClient kSevenZipClient;
extern const FormatClient kCabClient;
extern const FormatClient kXarClient;
extern const FormatClient kArClient;
extern const FormatClient kLibarchiveClient;

// Reads the archive with libarchive's readers of `formats`, with the file's
// bytes changed as `patches` say; nullptr with *error on failure.
std::unique_ptr<ArchiveReader> OpenWithLibarchive(Source& source, const Password& password,
                                                  LibarchiveStream::Formats formats, BytePatches patches,
                                                  LONG* error);

}  // namespace xad
