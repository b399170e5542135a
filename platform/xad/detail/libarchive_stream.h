// A libarchive reader over a window of the archive file.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/libarchive_stream.h is private to the archive library"
#endif

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exec/types.h"
#include "xad/detail/source.h"

namespace xad {

struct Password {
    bool given = false;
    std::string text;
    // Nothing to try: no password, or the empty text of a field left blank.
    // Encryption that cannot be read is then a password needed, not a
    // method we lack.
    bool none() const { return !given || text.empty(); }
};

// A byte of the file that the reader sees changed: (offset, value), sorted
// by offset.
using BytePatches = std::vector<std::pair<std::uint64_t, unsigned char>>;

// archive_read_next_header, with errno cleared first: libarchive takes a
// name it cannot convert for a lack of memory, and ends the process, when
// errno still says ENOMEM from an allocation it was refused before.
int ReadNextHeader(archive* a, archive_entry** entry);

class LibarchiveStream {
public:
    enum class Formats {
        Any,           // every format and compression we back, recognised by content
        ZipStreaming,  // one zip local header after another, starting at the window
        Lha,           // each of these: that format only, without compression filters
        Rar,
        Rar5,
        SevenZip,
        Cab,
        Xar,
        Ar,
    };

    // Reads bytes [start, end) of `source` as the whole input.
    LibarchiveStream(Source& source, std::uint64_t start, std::uint64_t end, Formats formats,
                     const Password& password, const BytePatches* patches = nullptr);
    ~LibarchiveStream();
    LibarchiveStream(const LibarchiveStream&) = delete;
    LibarchiveStream& operator=(const LibarchiveStream&) = delete;

    // Opens the reader; XADERR_OK or the error.
    LONG Open();
    archive* Handle() { return archive_; }

    // The next block of the entry's data, as ArchiveReader::ReadBlock gives
    // it: 1 with a block, 0 at the end, -1 with *error set (and *fatal when
    // the reader cannot go on at all). `encrypted` says the data is.
    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error, bool encrypted,
                  bool* fatal = nullptr);

    // The error of the last failed call as an XADERR_ code: `fallback` when
    // libarchive's message gives no better one; `encrypted` says the data
    // being read is encrypted.
    LONG Error(LONG fallback, bool encrypted) const;

private:
    static la_ssize_t ReadCallback(archive*, void* self, const void** buffer);
    static la_int64_t SkipCallback(archive*, void* self, la_int64_t request);
    static la_int64_t SeekCallback(archive*, void* self, la_int64_t offset, int whence);

    Source& source_;
    std::uint64_t start_;
    std::uint64_t end_;
    std::uint64_t position_;  // relative to start_
    Formats formats_;
    const Password& password_;
    const BytePatches* patches_;
    archive* archive_ = nullptr;
    bool readFailed_ = false;
    std::vector<unsigned char> buffer_;
};

}  // namespace xad
